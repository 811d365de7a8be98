#include "app/agent_main.h"

int main(int argc, char** argv) { return quarn::agent_main(argc, argv); }

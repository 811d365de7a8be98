/*
 * Passes the process's arguments to agent_main and returns its result as the exit code.
 */
#include "app/agent_main.h"

int main(int argc, char** argv) { return quarn::app::agent_main(argc, argv); }

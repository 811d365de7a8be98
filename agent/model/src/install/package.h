#pragma once

// An install package (the body of an Install task) and the tree its steps form.
//
// The steps arrive as a flat list; a step names the nested step holding it by its parent id.
// Before a run the list becomes a tree of `StepNode`s whose root stands for no step, and the
// steps that an earlier run of the same task already executed (up to the task's last executed
// step, stored before a reboot step) are marked to be skipped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "install/package_step.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace quarn::install {

struct Package {
  std::string name;
  std::string package_version_id;
  std::vector<PackageStep> steps;  // in the backend's order; may be empty
  std::optional<PackageCondition> conditions;
  std::uint64_t timeout = 60;  // minutes for the whole run
  std::string version;

  // An object (name, packageVersionId, steps and version required; timeout 60 when absent) or
  // an array of all six values in declared order.
  static utils::json::Read<Package> json_read(utils::json::Val v, const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const Package&, const Package&) = default;

  struct StepNode;
  // Gives the id of the last step the task executed, or none (the store's get_last_step).
  using LastStepLookup = std::function<std::optional<std::string>(const std::string& task_id)>;
  using StepIndex = std::unordered_map<std::string, StepNode>;
  using ParentLists = std::unordered_map<std::string, std::vector<std::string>>;

  // Builds the tree of `steps` (taken over; pass a copy from PackageStep::clone_list so the
  // nodes share the package's download locks). Every step up to and including the first whose
  // id equals the task's last executed step is marked `skip` (all of them when none has that
  // id; none when the task has no last step). Steps that no chain of parent ids links to the
  // root are left out. Fails with "Step '<id>' not found" when an id is reached a second time
  // (two linked steps with one id, or a linked step with an empty id), and with
  // "Steps nested more than 100 levels deep under '<id>'" beyond that depth. Calls `last_step`
  // once (it may block on the store).
  static Result<StepNode> build_steps_tree(std::vector<PackageStep> steps, const std::string& task_id,
                                           const LastStepLookup& last_step);
  // One step of the build: takes the node of `id` out of `index` with its children collected.
  static Result<StepNode> collect_step(const std::string& id, StepIndex& index,
                                       const ParentLists& parents, std::size_t depth = 0);
};

// Deepest nesting of steps a package may have (the tree and every walk over it are recursive).
inline constexpr std::size_t kMaxStepNesting = 100;

struct Package::StepNode {
  PackageStep step;               // the root holds a default step with an empty id
  std::vector<StepNode> children;  // in the package's list order
  bool skip = false;              // an earlier run of the task already executed this step

  // "id: title (skip: false, err_mode: StopAsError)", followed for a node with children by
  // " [", one line per child (its text indented by four spaces, then ","), and "]".
  std::string to_string() const;
};

using StepNode = Package::StepNode;

}  // namespace quarn::install

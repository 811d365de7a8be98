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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/package/package_step.h"
#include "model/package/step_list.h"

namespace quarn::model::package {

struct Package {
  std::string name;
  std::string package_version_id;
  StepList steps;  // in the backend's order; may be empty
  std::optional<PackageCondition> conditions;
  std::uint64_t timeout = 60;  // minutes for the whole run
  std::string version;

  // An object (name, packageVersionId, steps and version required; timeout 60 when absent) or
  // an array of all six values in declared order.
  static json::Read<Package> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const Package&, const Package&) = default;

  struct StepNode;

  // Gives the id of the last step the task executed, or none (the store's get_last_step).
  using LastStepLookup = std::function<std::optional<std::string>(const std::string& task_id)>;
  // By step id (views into the steps' own buffer).
  using StepIndex = std::unordered_map<std::string_view, StepNode>;
  using ParentLists = std::unordered_map<std::string_view, std::vector<std::string_view>>;

  // Builds the tree of `steps` (shared, not copied). With a last executed step, every node that the
  // walk (depth first, children in list order) reaches up to and including the step with that
  // id is marked `skip` (every node when the tree has no such step); without one nothing is. Steps
  // that no chain of parent ids links to the root are left out. Fails with "Step '<id>' not found"
  // when an id is reached a second time (two linked steps with one id, or a linked step with an
  // empty id), and with "Steps nested more than 100 levels deep under '<id>'" beyond that depth.
  // Calls `last_step` once (it may block on the store).
  static core::Result<StepNode> build_steps_tree(StepList steps, const std::string& task_id,
                                                 const LastStepLookup& last_step);
  // Marks the nodes below `node` in walk order up to and including the one with `last_id`;
  // false when there is none (the nodes below are then all marked).
  static bool mark_until(StepNode& node, std::string_view last_id);
  static void mark_all(StepNode& node);
  // True when a node below `node` has the step id `id`.
  static bool contains_step(const StepNode& node, std::string_view id);
  // One step of the build: takes the node of `id` out of `index` with its children collected.
  static core::Result<StepNode> collect_step(std::string_view id, StepIndex& index,
                                             const ParentLists& parents, std::size_t depth = 0);
};

// The InstallResult that reports a failed run of the task `task_id` from its failure list: the
// bodies of the list's ProgressEvents in order (equal neighbours merged into one), then "Failed
// to run task '<id>'"; its failedStepId is the package step id of the last ProgressEvent (absent
// when that one has none, or when the list holds none).
results::InstallResult failed_run_report(const std::string& task_id,
                                         const std::vector<results::TaskResult>& failed,
                                         bool pending_sync);

// Deepest nesting of steps a package may have (the tree and every walk over it are recursive).
inline constexpr std::size_t kMaxStepNesting = 100;

// A node refers to its step in the package's steps, which every node shares: a tree of many
// steps holds each once, packed, and reads one out when it is walked.
struct Package::StepNode {
  static constexpr std::uint32_t kDefaultStep = 0xFFFFFFFFu;

  StepList steps;                      // the package's steps
  std::uint32_t index = kDefaultStep;  // this node's step among them; the root: a default step
  std::vector<StepNode> children;      // in the package's list order
  bool skip = false;                   // an earlier run of the task already executed this step

  // The step, read out whole; its id alone.
  PackageStep step() const;
  std::string_view id() const;

  // "id: title (skip: false, err_mode: StopAsError)", followed for a node with children by
  // " [", one line per child (its text indented by four spaces, then ","), and "]".
  std::string to_string() const;
};

using StepNode = Package::StepNode;

}  // namespace quarn::model::package

#pragma once

// Backend tasks: one order of the backend to the agent, as it arrives in a socket message "task"
// or in the task list of a task fetch:
//
//   {"id":"t1","isAsync":false,"deviceId":null,"taskType":"Command","execute":{"command":"..."}}
//
// The kind (`EnumTask`) is merged into the task's object and tagged by "taskType", which may
// stand anywhere and may also be the kind's position (0 to 4). Texts that later become file or
// folder names (ids) are carried unchanged; the code that makes paths of them checks them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/package/package.h"

namespace quarn::model {

// A PowerShell script: {"command": "..."} or ["..."].
struct DefaultShell {
  std::string command;

  static json::Read<DefaultShell> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const DefaultShell&, const DefaultShell&) = default;
};

struct Install {
  package::Package package;
  friend bool operator==(const Install&, const Install&) = default;
};

// Also merged into scan requests ({"typeId": ..., "execute": {"command": ...}}).
struct Command {
  DefaultShell execute;

  // Takes "execute" among members handed on by an outer record; other members are ignored.
  static json::Read<Command> json_read_members(std::span<const json::Member> members,
                                               const json::Document& doc, const json::Ctx& c);
  void json_write_members(json::Writer& w) const;
  friend bool operator==(const Command&, const Command&) = default;
};

struct SelfDestruct {
  std::optional<std::string> guid;  // product code of the agent's own installation
  friend bool operator==(const SelfDestruct&, const SelfDestruct&) = default;
};

struct CancelTask {
  std::string cancel_task_id;
  friend bool operator==(const CancelTask&, const CancelTask&) = default;
};

struct Upgrade {
  std::string latest_version;
  std::string latest_version_hash;  // SHA-256 of the installer, hexadecimal
  std::string latest_version_url;
  friend bool operator==(const Upgrade&, const Upgrade&) = default;
};

// The task's kind. Positions: 0 Install, 1 Command, 2 SelfDestruct, 3 CancelTask, 4 Upgrade.
class EnumTask {
 public:
  using Variant = std::variant<Install, Command, SelfDestruct, CancelTask, Upgrade>;

  EnumTask() : v_(Command{}) {}
  EnumTask(Install x) : v_(std::move(x)) {}
  EnumTask(Command x) : v_(std::move(x)) {}
  EnumTask(SelfDestruct x) : v_(std::move(x)) {}
  EnumTask(CancelTask x) : v_(std::move(x)) {}
  EnumTask(Upgrade x) : v_(std::move(x)) {}

  const Variant& value() const { return v_; }
  Variant& value() { return v_; }
  // "Install", "Command", "SelfDestruct", "CancelTask" or "Upgrade" (the stored task type).
  std::string_view name() const;

  // Reads the kind from the keys a task hands on (tag "taskType", then the kind's own keys).
  static json::Read<EnumTask> json_read_members(std::span<const json::Member> members,
                                                const json::Document& doc, const json::Ctx& c);
  // "taskType" and the kind's keys, into the task's open object.
  void json_write_members(json::Writer& w) const;

  friend bool operator==(const EnumTask&, const EnumTask&) = default;

 private:
  Variant v_;
};

struct Task {
  std::string id;
  bool is_async = false;
  std::optional<std::string> device_id;  // the device the backend meant the task for
  EnumTask kind;

  // Reads one task from a whole JSON text. The error's display is the reader's message and place.
  static core::Result<Task> deserialize(std::string_view text);
  static json::Read<Task> json_read(json::Val v, const json::Ctx& c);
  // "id", "isAsync", "deviceId" (null when absent), "taskType", then the kind's keys.
  void json_write(json::Writer& w) const;
  std::string serialize() const;
  // The pretty text (two-space indentation) and a line break: the task's display text.
  std::string to_pretty_json() const;

  // Deep copies in order (packages' steps keep sharing their download locks).
  static std::vector<Task> clone_list(const std::vector<Task>& l) { return l; }

  friend bool operator==(const Task&, const Task&) = default;
};

}  // namespace quarn::model

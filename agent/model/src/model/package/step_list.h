#pragma once

// The steps of an install package, held packed.
//
// A package may hold a great many steps (a signed frame of 16 MiB carries over 100,000 small
// ones), and its task is kept in the tasks cache, handed to the downloader and copied into the
// run. A `PackageStep` is over 500 bytes even when every value is at its default, several times
// the JSON of a small step; here every step is a run of bytes in one buffer (a mask of the values
// that differ from the default step, then those values, lengths first), so a step takes less room
// than its JSON. Copies share the buffer, which is never changed once shared, so copying a task
// costs nothing per step. A step is read out whole, as a `PackageStep`, where it is used.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "model/package/package_step.h"

namespace quarn::model::package {

class StepList {
 public:
  StepList() = default;
  StepList(std::initializer_list<PackageStep> steps);
  // From a list of steps, in order (implicit: a package is often written with a vector of them).
  StepList(const std::vector<PackageStep>& steps);  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return packed_ ? packed_->starts.size() : 0; }
  bool empty() const { return size() == 0; }

  // The step at `i` (below size()), read out whole. A copy: changing it changes nothing here.
  const PackageStep operator[](std::size_t i) const;
  // Its id and parent id, without reading the rest of it.
  std::string_view id(std::size_t i) const;
  std::optional<std::string_view> parent_id(std::size_t i) const;

  void push_back(const PackageStep& step);
  std::vector<PackageStep> to_vector() const;

  // Reads the steps in order, each read out whole as it is reached.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PackageStep;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const PackageStep;

    const_iterator() = default;
    const_iterator(const StepList* list, std::size_t i) : list_(list), i_(i) {}
    const PackageStep operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const StepList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // A JSON array of steps (each an object or an array, as PackageStep reads it); each step is
  // packed as soon as it is read. Errors are those of a list of PackageStep.
  static json::Read<StepList> json_read(json::Val v, const json::Ctx& c);
  // The array of the steps, each with all 17 keys.
  void json_write(json::Writer& w) const;

  // The bytes the steps take (their buffer and where each begins).
  std::size_t held_bytes() const;

  // Equal when every step is equal (the packed form of a step is unique).
  friend bool operator==(const StepList& a, const StepList& b);

 private:
  struct Packed {
    std::string bytes;                  // the steps, one after another
    std::vector<std::uint32_t> starts;  // where each begins in `bytes`
  };
  // The buffer to add to: a copy of it while it is shared.
  Packed& own();

  std::shared_ptr<const Packed> packed_;
};

}  // namespace quarn::model::package

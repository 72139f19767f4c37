// A reader for a vendor's register description (CMSIS-SVD): the registers of the named blocks
// with their addresses, reset values and fields, derived blocks resolved.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace svd {

// Turns a CMSIS-SVD file into a map of registers that tests can query by address or by block and
// name. load() parses the XML, walks the peripherals and fills a Device, passing defaults down
// from device to register to field. Each Register then computes its bit masks from its fields on
// request. The lookups return pointers into the Device, or null without a match, so the Device
// must outlive them.
struct Field {
  std::string name;
  uint32_t mask = 0;
  std::string access;  // "read-write", "read-only", "write-only", ...
};

struct Register {
  std::string block;
  std::string name;
  uint32_t address = 0;
  uint32_t reset = 0;
  std::vector<Field> fields;

  // Bits that keep what software writes and read it back.
  uint32_t stored() const {
    // Only the exact text "read-write" counts, so a field with any other access value stays out of
    // the mask.
    return mask_where([](const Field& f) { return f.access == "read-write"; });
  }
  uint32_t described() const {
    return mask_where([](const Field&) { return true; });
  }
  const Field* field(const std::string& field_name) const {
    for (const Field& f : fields) {
      if (f.name == field_name) {
        return &f;
      }
    }
    return nullptr;
  }

 private:
  template <typename Pred>
  uint32_t mask_where(Pred pred) const {
    uint32_t mask = 0;
    for (const Field& f : fields) {
      // OR rather than addition, because fields merged from alternate views may overlap.
      mask |= pred(f) ? f.mask : 0U;
    }
    return mask;
  }
};

struct Device {
  unsigned nvic_priority_bits = 0;
  // By address. Registers that share an address (alternate views, e.g. a timer's capture/compare
  // mode in output or input use) are merged into one: their fields together.
  std::map<uint32_t, Register> registers;
  const Register* at(uint32_t address) const {
    const auto it = registers.find(address);
    return it == registers.end() ? nullptr : &it->second;
  }
  // Scans in address order. A merged register is found only under the name of the view read first.
  const Register* find(const std::string& block, const std::string& name) const {
    for (const auto& [address, r] : registers) {
      if (r.block == block && r.name == name) {
        return &r;
      }
    }
    return nullptr;
  }
};

inline uint32_t number(const pugi::xml_node& node, const char* child, uint32_t fallback) {
  const pugi::xml_node n = node.child(child);
  // Base 0 lets the prefix choose the radix: "0x10" gives 16, "10" gives 10. The fallback covers
  // only a missing element; text that is not a number makes stoul throw.
  return n ? static_cast<uint32_t>(std::stoul(n.text().as_string(), nullptr, 0)) : fallback;
}

// Reads every register of the named blocks (all blocks when `blocks` is empty).
inline Device load(const std::filesystem::path& file, const std::vector<std::string>& blocks) {
  pugi::xml_document doc;
  if (const pugi::xml_parse_result result = doc.load_file(file.c_str()); !result) {
    throw std::runtime_error(file.string() + ": " + result.description());
  }
  const pugi::xml_node device = doc.child("device");
  Device out;
  out.nvic_priority_bits = number(device.child("cpu"), "nvicPrioBits", 0);
  const uint32_t device_reset = number(device, "resetValue", 0);
  const pugi::xml_node peripherals = device.child("peripherals");
  auto by_name = [&](const std::string& name) {
    return peripherals.find_child(
        [&](const pugi::xml_node& p) { return std::string(p.child_value("name")) == name; });
  };
  for (const pugi::xml_node& p : peripherals.children("peripheral")) {
    const std::string name = p.child_value("name");
    if (!blocks.empty() && std::find(blocks.begin(), blocks.end(), name) == blocks.end()) {
      continue;
    }
    const uint32_t base = number(p, "baseAddress", 0);
    const pugi::xml_attribute derived = p.attribute("derivedFrom");
    // The search covers all peripherals, so the source block need not be among the requested ones.
    // The base address and name still come from the derived block itself.
    const pugi::xml_node source = derived ? by_name(derived.value()) : p;
    for (const pugi::xml_node& r : source.child("registers").children("register")) {
      const uint32_t address = base + number(r, "addressOffset", 0);
      const std::string register_access = r.child_value("access");
      Register& entry = out.registers[address];
      // An empty name marks an entry that operator[] has just created. A later view at the same
      // address keeps the first one's name and reset value and only adds fields.
      if (entry.name.empty()) {
        entry = Register{
            name, r.child_value("name"), address, number(r, "resetValue", device_reset), {}};
      }
      for (const pugi::xml_node& f : r.child("fields").children("field")) {
        const uint32_t offset = number(f, "bitOffset", 0);
        const uint32_t width = number(f, "bitWidth", 1);
        // Width 2 at offset 4 gives (4 - 1) << 4 = 0x30. Width 32 is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = (width >= 32 ? ~0U : ((1U << width) - 1U)) << offset;
        std::string access = f.child_value("access");
        if (access.empty()) {
          access = register_access.empty() ? "read-write" : register_access;
        }
        // A field name already present keeps its first mask and access.
        if (entry.field(f.child_value("name")) == nullptr) {
          entry.fields.push_back({f.child_value("name"), mask, access});
        }
      }
    }
  }
  return out;
}

}  // namespace svd

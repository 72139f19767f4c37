/*
 * Fits the emulated SoC to the board's chip interface and keeps its flash in an optional file.
 * Start-up flash is the ELF image with its last pages replaced from that file, and the settings
 * are translated field by field for the SoC. Flash events from the SoC pass through FlashSaver,
 * which writes the file and then forwards them to the board's observer. Rule violations and core
 * faults are turned into readable text, with source positions looked up by an external tool.
 */
#include "emulated_chip.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "emu/elf_image.h"
#include "emu/flash_interface.h"
#include "emu/gpio.h"
#include "emu/iwdg.h"
#include "emu/usart.h"

namespace sim {
namespace {

constexpr size_t kFlashSize = 128 * 1024;
constexpr size_t kPageSize = 2048;
// The parameter pages come from the flash file; the code is always the image's.
constexpr size_t kKeptFromFile = 2 * kPageSize;

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> initial_flash(const std::filesystem::path& image,
                                   const std::optional<std::filesystem::path>& file) {
  std::vector<uint8_t> flash = emu::Soc::flash_from_elf(image);
  // A file that does not exist yet is no error: the image's own contents stay, and the constructor
  // then creates the file from them.
  if (file && std::filesystem::exists(*file)) {
    const std::vector<uint8_t> kept = read_file(*file);
    // Checked before the copy below, which counts back from the end and would start before the
    // beginning of a file that is too short.
    if (kept.size() != kFlashSize) {
      throw std::runtime_error("flash file " + file->string() + " does not hold exactly " +
                               std::to_string(kFlashSize) + " bytes");
    }
    // Replaces the last 4096 bytes: in a 131072-byte flash, offsets 126976 to 131071, which are
    // pages 62 and 63.
    std::copy(kept.end() - kKeptFromFile, kept.end(), flash.end() - kKeptFromFile);
  }
  return flash;
}

std::map<std::string, uint32_t> data_symbols(const std::filesystem::path& image,
                                             bool with_untyped = false) {
  return emu::ElfImage::load(image).symbols(with_untyped);
}

emu::SocSettings soc_settings(const McuSettings& settings, const std::filesystem::path& image) {
  emu::SocSettings s;
  const auto all = data_symbols(image, true);
  // Both symbols are optional; an image without one leaves that setting at its default.
  if (const auto end = all.find("_ebss"); end != all.end()) {
    s.static_end = end->second;
  }
  // The driver's millisecond count (in an unnamed namespace of its own file).
  if (const auto count = all.find("_ZN12_GLOBAL__N_110tick_countE"); count != all.end()) {
    s.tick_counter = count->second;
  }
  s.steady_skip = settings.steady_state_skip;
  s.steady_horizon = settings.steady_state_horizon;
  s.lsi_hz = settings.lsi_hz;
  s.hse_startup = settings.hse_startup;
  s.lsi_startup = settings.lsi_startup;
  s.pll_lock = settings.pll_lock;
  s.crystal_fails = settings.crystal_fails;
  s.converter_error = settings.converter_error;
  s.page_erase = settings.flash_timing.page_erase;
  s.double_word_program = settings.flash_timing.double_word_program;
  s.peer_bit_time = settings.peer_bit_time;
  s.idle_skip = settings.idle_skip;
  s.events_between_instructions = settings.events_between_instructions;
  s.strike_seed = settings.strike_seed;
  return s;
}

}  // namespace

EmulatedChip::EmulatedChip(const std::filesystem::path& image, const McuSettings& settings,
                           McuObserver& observer)
    : image_(image),
      flash_file_(settings.flash_file),
      symbols_(data_symbols(image)),
      saver_(observer, *this),
      soc_(initial_flash(image, settings.flash_file), soc_settings(settings, image), saver_) {
  if (flash_file_ && !std::filesystem::exists(*flash_file_)) {
    save_flash();
  }
}

void EmulatedChip::run_until(Instant t) {
  if (t < now()) {
    throw std::invalid_argument("time cannot go back");
  }
  soc_.run_until(t);
}

bool EmulatedChip::run_until(const std::function<bool()>& condition, Cycles timeout) {
  // Tested before any time passes, so a condition that already holds costs no simulated time.
  if (condition()) {
    return true;
  }
  soc_.run_until(now() + timeout, condition);
  // Asked again instead of inferred from the time reached, so a condition that comes true exactly
  // at the timeout still counts.
  return condition();
}

Cycles EmulatedChip::serial_bit_time() {
  return soc_.usart1().bit_time();
}

bool EmulatedChip::input_level(PinId id) const {
  // A pin that nothing outside drives has no external level and is reported as low.
  return soc_.gpio(id.port).external(id.number).value_or(false);
}

uint32_t EmulatedChip::flash_erase_count(uint32_t page) const {
  return soc_.flash_interface().erase_count(page);
}

bool EmulatedChip::flash_ecc_fault(uint32_t address) const {
  return soc_.flash_interface().ecc_broken(address);
}

void EmulatedChip::program_flash(uint32_t address, std::span<const uint8_t> data) {
  soc_.program_flash_with_probe(address, data);
  save_flash();
}

void EmulatedChip::delay_tick(Instant, Cycles) {
  throw std::logic_error("a delayed tick is a fault of the simulated chip only");
}

bool EmulatedChip::watchdog_running() const {
  return soc_.iwdg().running();
}
Cycles EmulatedChip::watchdog_timeout() const {
  return soc_.iwdg().timeout();
}

// Names are spelled as in the ELF symbol table, so a C++ variable in a namespace needs its mangled
// name. The pointer leads into the emulated RAM itself, so writing through it changes what the
// firmware reads.
void* EmulatedChip::symbol(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    throw std::runtime_error("the image has no variable " + name);
  }
  return soc_.ram_at(it->second);
}

Chip::RuleViolation EmulatedChip::rule_violation(size_t index) const {
  // at() throws std::out_of_range for an index past the last violation.
  const emu::RuleViolation& v = soc_.violations().at(index);
  RuleViolation violation{v.at, v.block + " " + v.register_ + ": " + v.rule, {}};
  for (const auto& fault : soc_.faults()) {
    // Only a violation that a recorded fault refers to gets an explanation; for the others it
    // stays empty.
    if (fault.violation == index) {
      violation.explanation = explain(fault);
    }
  }
  return violation;
}

namespace {

// "function at file:line" for a code address, from the image's debug information through
// binutils' addr2line; the bare address where the tool or the information is missing.
std::string source_of(const std::filesystem::path& image, uint32_t address) {
  std::string quoted = "'";
  for (const char c : image.string()) {
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and reopens it: it's.elf becomes 'it'\''s.elf'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  quoted += "'";
  char command[64];
  // Bit 0 of a Thumb code address marks the instruction set, not a position, so 0x08001235 is
  // looked up as 0x08001234.
  std::snprintf(command, sizeof command, " 0x%08X 2>/dev/null", address & ~1U);
  // -i: an inlined function is named with the functions it was inlined into, innermost first.
  FILE* pipe = ::popen(("arm-none-eabi-addr2line -i -f -C -e " + quoted + command).c_str(), "r");
  if (pipe == nullptr) {
    return "(no arm-none-eabi-addr2line to name it)";
  }
  std::vector<std::string> lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    if (const size_t note = line.find(" ("); note != std::string::npos && line[0] != '?') {
      line.erase(note);  // "(discriminator N)"
    }
    lines.push_back(line);
  }
  // popen succeeds as long as the shell starts, so a missing tool shows only here, in the exit
  // status.
  if (::pclose(pipe) != 0 || lines.size() < 2) {
    return "(no arm-none-eabi-addr2line to name it)";
  }
  std::string text = "in " + lines[0] + " at " + lines[1];
  // Lines come in pairs, function then position. The four lines f, a.c:10, g, b.c:20 give "in f at
  // a.c:10, inlined into g at b.c:20"; a last line without a partner is dropped.
  for (size_t i = 2; i + 1 < lines.size(); i += 2) {
    text += ", inlined into " + lines[i] + " at " + lines[i + 1];
  }
  return text;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::string EmulatedChip::explain(const emu::Soc::FaultRecord& fault) const {
  // The order in which a Cortex-M core stacks registers on exception entry; frame is indexed in
  // step with it, which makes entry 5 the link register.
  static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  std::string text = std::string(fault.lockup ? "lockup" : "HardFault") + " at " +
                     hex32(fault.address) + " " + source_of(image_, fault.address) + "\n  " +
                     (fault.lockup ? "registers:" : "stacked:");
  for (size_t i = 0; i < fault.frame.size(); ++i) {
    text += std::string(" ") + kNames[i] + " " + hex32(fault.frame[i]);
  }
  const uint32_t lr = fault.frame[5];
  // Higher values are exception-return codes such as 0xFFFFFFF9, not code addresses, so there is
  // no source line to look up.
  if (lr < 0xF0000000U) {
    text += "\n  lr " + source_of(image_, lr);
  }
  return text;
}

// Does nothing without a flash file, or while a gate is set and returns false. Otherwise the whole
// flash is written, not just the part that changed.
void EmulatedChip::save_flash() const {
  if (!flash_file_ || (flash_gate_ && !flash_gate_())) {
    return;
  }
  // A sibling file renamed over the old one: a reader never sees half an image.
  const std::filesystem::path temporary = flash_file_->string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const auto bytes = soc_.flash();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test so that errors in writing buffered data show up too. On failure the
    // exception comes before the rename and the previous file stays as it was.
    out.flush();
    if (!out) {
      throw std::runtime_error("cannot write flash file " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, *flash_file_);
}

void EmulatedChip::FlashSaver::flash_erased(uint32_t page, Instant t) {
  // Saving comes first, so the file is written before the observer hears of the erase; if saving
  // throws, the event is not forwarded.
  chip_.save_flash();
  next_.flash_erased(page, t);
}

void EmulatedChip::FlashSaver::flash_programmed(uint32_t a, uint64_t v, Instant t) {
  // Runs for each programming event, so a record of several double words rewrites the file several
  // times, and the file can hold a partly programmed record just as the flash does.
  chip_.save_flash();
  next_.flash_programmed(a, v, t);
}

}  // namespace sim

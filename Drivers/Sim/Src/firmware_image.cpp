/*
 * Loads the firmware as a shared object into this process, looks up its entry points and handlers,
 * and works out which of its memory can change while it runs. That memory is kept as a list of
 * regions, and every copy of it (the load image, the idle snapshot, a saved state) holds the
 * regions back to back in list order. The save, restore and compare methods therefore walk the
 * list with the same running offset. The list and the buffer sizes are fixed in the constructor
 * and must not change afterwards, or existing copies would no longer line up.
 */
#include "sim/firmware_image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "sim/raw_memory.h"

namespace sim {
namespace {

// Vector-table slot names, by exception number.
constexpr std::pair<int, const char*> kVectorNames[] = {
    {2, "NMI_Handler"},
    {3, "HardFault_Handler"},
    {11, "SVC_Handler"},
    {14, "PendSV_Handler"},
    {15, "SysTick_Handler"},
    {16 + 0, "WWDG_IRQHandler"},
    {16 + 2, "RTC_TAMP_IRQHandler"},
    {16 + 3, "FLASH_IRQHandler"},
    {16 + 4, "RCC_IRQHandler"},
    {16 + 5, "EXTI0_1_IRQHandler"},
    {16 + 6, "EXTI2_3_IRQHandler"},
    {16 + 7, "EXTI4_15_IRQHandler"},
    {16 + 9, "DMA1_Channel1_IRQHandler"},
    {16 + 10, "DMA1_Channel2_3_IRQHandler"},
    {16 + 11, "DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler"},
    {16 + 12, "ADC1_IRQHandler"},
    {16 + 13, "TIM1_BRK_UP_TRG_COM_IRQHandler"},
    {16 + 14, "TIM1_CC_IRQHandler"},
    {16 + 16, "TIM3_IRQHandler"},
    {16 + 17, "TIM6_IRQHandler"},
    {16 + 18, "TIM7_IRQHandler"},
    {16 + 19, "TIM14_IRQHandler"},
    {16 + 20, "TIM15_IRQHandler"},
    {16 + 21, "TIM16_IRQHandler"},
    {16 + 22, "TIM17_IRQHandler"},
    {16 + 23, "I2C1_IRQHandler"},
    {16 + 24, "I2C2_IRQHandler"},
    {16 + 25, "SPI1_IRQHandler"},
    {16 + 26, "SPI2_IRQHandler"},
    {16 + 27, "USART1_IRQHandler"},
    {16 + 28, "USART2_IRQHandler"},
    {16 + 29, "USART3_4_IRQHandler"},
};

// Turns an address from dlsym into a function pointer by copying its bytes, since standard C++
// does not guarantee a direct cast between object and function pointers. A null address gives a
// null function.
template <class Function>
Function function_at(void* address) {
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// Carries the request and the results through the C callback of dl_iterate_phdr. Ranges are
// absolute addresses, begin included and end excluded; relro stays {0, 0} if the image has no such
// segment.
struct SegmentSearch {
  ElfW(Addr) base;
  std::vector<std::pair<uintptr_t, uintptr_t>> writable;
  std::pair<uintptr_t, uintptr_t> relro{0, 0};
};

int find_segments(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* search = static_cast<SegmentSearch*>(data);
  if (info->dlpi_addr != search->base) {
    // Zero lets dl_iterate_phdr go on to the next loaded object; the nonzero return below ends the
    // walk once the image is found.
    return 0;
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) {
      search->writable.emplace_back(begin, begin + header.p_memsz);
    } else if (header.p_type == PT_GNU_RELRO) {
      search->relro = {begin, begin + header.p_memsz};
    }
  }
  return 1;
}

// The firmware's own variables in the image's symbol table, as [offset from the load address,
// size). Instrumentation adds data of its own (guard zones, check-site records) that the firmware
// never changes; leaving it out keeps the idle skip's copies small. Empty if the image is
// stripped.
std::vector<std::pair<uintptr_t, size_t>> firmware_variables(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::vector<std::pair<uintptr_t, size_t>> variables;
  if (file.size() < sizeof(ElfW(Ehdr))) {
    return variables;
  }
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
  // The section headers are read in place from the file's bytes, so a table reaching past the end
  // of the file has to be turned away before the cast.
  if (header->e_shoff == 0 ||
      header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > file.size()) {
    return variables;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file.data() + header->e_shoff);
  for (size_t s = 0; s < header->e_shnum; ++s) {
    const ElfW(Shdr)& table = sections[s];
    // The full symbol table is used, not the dynamic one, because it also lists variables local to
    // a source file. Its sh_link is the index of the section that holds its names.
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum ||
        table.sh_offset + table.sh_size > file.size()) {
      continue;
    }
    const ElfW(Shdr)& strings = sections[table.sh_link];
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(file.data() + table.sh_offset);
    for (size_t i = 0; i < table.sh_size / sizeof(ElfW(Sym)); ++i) {
      const ElfW(Sym)& symbol = symbols[i];
      // Keeps only data objects that have a size and are defined in a writable section. The index
      // is checked before it is used on the section table, as reserved values such as SHN_ABS name
      // no real section.
      if (ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT || symbol.st_size == 0 ||
          symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= header->e_shnum ||
          (sections[symbol.st_shndx].sh_flags & SHF_WRITE) == 0 ||
          strings.sh_offset + symbol.st_name >= file.size()) {
        continue;
      }
      const std::string_view name(file.data() + strings.sh_offset + symbol.st_name);
      if (name.starts_with("__asan") || name.starts_with("__ubsan") ||
          name.starts_with("__sancov") || name.starts_with("__odr_asan") ||
          name == "__dso_handle") {
        continue;
      }
      variables.emplace_back(symbol.st_value, symbol.st_size);
    }
  }
  return variables;
}

}  // namespace

// Returns the one image for this path, loading it on first use and keeping it until the process
// ends. If loading throws, the map entry stays null, so the next call tries again.
FirmwareImage& FirmwareImage::load(const std::filesystem::path& path) {
  // The image's globals exist once per process, so the image does too.
  static std::map<std::filesystem::path, std::unique_ptr<FirmwareImage>> images;
  auto& image = images[path];
  if (!image) {
    image.reset(new FirmwareImage(path));
  }
  return *image;
}

FirmwareImage::FirmwareImage(const std::filesystem::path& path) {
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a run, RTLD_LOCAL
  // keeps the firmware's names from satisfying other libraries, and RTLD_NODELETE keeps the image
  // mapped, so the addresses stored below stay valid.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("cannot load firmware image: ") + dlerror());
  }
  // An image without main or SystemCoreClock is refused, as symbol() throws. Handlers and
  // callbacks are looked up with plain dlsym instead and are null where the firmware defines none,
  // so test them before a call.
  entry_.main = function_at<int (*)()>(symbol("main"));
  entry_.system_core_clock = static_cast<uint32_t*>(symbol("SystemCoreClock"));
  for (const auto& [exception, name] : kVectorNames) {
    entry_.vectors[static_cast<size_t>(exception)] =
        function_at<FirmwareEntry::Handler>(dlsym(handle_, name));
  }
  const auto optional = [this](const char* name) { return dlsym(handle_, name); };
  entry_.msp_init = function_at<void (*)()>(optional("HAL_MspInit"));
  entry_.adc_msp_init = function_at<decltype(entry_.adc_msp_init)>(optional("HAL_ADC_MspInit"));
  entry_.adc_conversion_complete =
      function_at<decltype(entry_.adc_conversion_complete)>(optional("HAL_ADC_ConvCpltCallback"));
  entry_.tim_base_msp_init =
      function_at<decltype(entry_.tim_base_msp_init)>(optional("HAL_TIM_Base_MspInit"));
  entry_.tim_pwm_msp_init =
      function_at<decltype(entry_.tim_pwm_msp_init)>(optional("HAL_TIM_PWM_MspInit"));
  entry_.tim_period_elapsed =
      function_at<decltype(entry_.tim_period_elapsed)>(optional("HAL_TIM_PeriodElapsedCallback"));
  entry_.uart_msp_init = function_at<decltype(entry_.uart_msp_init)>(optional("HAL_UART_MspInit"));
  entry_.uart_rx_complete =
      function_at<decltype(entry_.uart_rx_complete)>(optional("HAL_UART_RxCpltCallback"));
  entry_.uart_error = function_at<decltype(entry_.uart_error)>(optional("HAL_UART_ErrorCallback"));
  entry_.clock_failure =
      function_at<decltype(entry_.clock_failure)>(optional("HAL_RCC_CSSCallback"));

  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw std::runtime_error("cannot locate the firmware image in memory");
  }
  // l_addr is both the key that find_segments matches and the base to which the symbol offsets are
  // added further down.
  SegmentSearch search{map->l_addr, {}, {}};
  dl_iterate_phdr(find_segments, &search);
  // What stays writable after relocation: the segment past the read-only-after-relocation part
  // (which the loader protects up to a page boundary), i.e. .data and .bss.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounded down to a page: with 4096-byte pages, a relro end of 0x5e10 gives 0x5000, and the
  // bytes from there on remain writable. Without a relro segment this is 0 and cuts nothing.
  const uintptr_t protected_end = search.relro.second & ~(page - 1);
  std::vector<std::pair<uintptr_t, uintptr_t>> writable;
  for (auto [begin, end] : search.writable) {
    // Moves the start past the protected part, but never beyond the segment's end: with protection
    // up to 0x5000, [0x4d00, 0x6200) becomes [0x5000, 0x6200). A segment wholly below that limit
    // becomes empty and is dropped.
    begin = std::max(begin, std::min(end, protected_end > begin ? protected_end : begin));
    if (end > begin) {
      writable.emplace_back(begin, end);
    }
  }
  // Within it, the firmware's own variables, merged where they lie close; the whole of it if the
  // image carries no symbol table.
  auto variables = firmware_variables(path);
  // The merge below looks only at the last region, so the variables have to come in ascending
  // address order.
  std::sort(variables.begin(), variables.end());
  for (const auto& [offset, size] : variables) {
    const uintptr_t begin = map->l_addr + offset;
    // (clang 14 cannot capture a structured binding, so the end is captured as a value.)
    const bool inside =
        std::any_of(writable.begin(), writable.end(), [&, end = begin + size](const auto& range) {
          return begin >= range.first && end <= range.second;
        });
    // A variable in the relro part sits in a section marked writable, yet its pages are read-only
    // by now, and writing it back in a restore would fault.
    if (!inside) {
      continue;
    }
    auto* at = reinterpret_cast<std::byte*>(begin);
    // Small gaps (padding, guard zones) are copied along: a few long copies beat many short ones.
    constexpr size_t kGapToBridge = 256;
    // For example, a region at 0x1000 of 0x40 bytes reaches 0x1140 with the gap allowed, so a
    // variable of 8 bytes at 0x1100 joins it and the region grows to 0x108 bytes.
    if (!writable_.empty() && writable_.back().begin + writable_.back().size + kGapToBridge >= at) {
      Region& last = writable_.back();
      // The larger size wins, because symbols may overlap or share an address, and a small one
      // inside the region must not shrink it.
      last.size = std::max(last.size, static_cast<size_t>(at + size - last.begin));
    } else {
      writable_.push_back(Region{at, size});
    }
  }
  if (variables.empty()) {
    for (const auto& [begin, end] : writable) {
      writable_.push_back(Region{reinterpret_cast<std::byte*>(begin), end - begin});
    }
  }
  // Also reached when the image has symbols but none of them lies in the writable ranges; the
  // whole-segment fallback applies only without symbols.
  if (writable_.empty()) {
    throw std::runtime_error("the firmware image has no writable segment");
  }
  load_image_.resize(writable_bytes());
  snapshot_.resize(writable_bytes());
  size_t offset = 0;
  for (const Region& region : writable_) {
    // dlopen has already run the image's static constructors, so this copy holds their results,
    // and restoring it puts the firmware back to just before main.
    raw_copy(load_image_.data() + offset, region.begin, region.size);
    offset += region.size;
  }
}

size_t FirmwareImage::writable_bytes() const {
  size_t total = 0;
  for (const Region& region : writable_) {
    total += region.size;
  }
  return total;
}

void* FirmwareImage::symbol(const std::string& name) const {
  void* address = dlsym(handle_, name.c_str());
  if (address == nullptr) {
    throw std::runtime_error("the firmware image has no symbol " + name);
  }
  return address;
}

void FirmwareImage::restore_load_image() {
  size_t offset = 0;
  for (const Region& region : writable_) {
    raw_copy(region.begin, load_image_.data() + offset, region.size);
    offset += region.size;
  }
}

bool FirmwareImage::matches_load_image() const {
  size_t offset = 0;
  for (const Region& region : writable_) {
    if (!raw_equal(load_image_.data() + offset, region.begin, region.size)) {
      return false;
    }
    offset += region.size;
  }
  return true;
}

// Means something only after take_snapshot(), which fills the buffer compared here. It stops at
// the first region that differs.
bool FirmwareImage::unchanged_since_snapshot() const {
  size_t offset = 0;
  for (const Region& region : writable_) {
    if (!raw_equal(snapshot_.data() + offset, region.begin, region.size)) {
      return false;
    }
    offset += region.size;
  }
  return true;
}

bool FirmwareImage::save_state(StateWriter& out, bool with_idle_copy) const {
  for (const Region& region : writable_) {
    // Copied as the idle skip copies: the regions may hold guard zones between variables.
    raw_copy(out.extend(region.size), region.begin, region.size);
  }
  if (with_idle_copy) {
    // The snapshot goes last, so the firmware's memory stays at the front, where restore_state()
    // reads it.
    out.put_bytes(snapshot_.data(), snapshot_.size());
  }
  return true;
}

// Reads only as many bytes as the regions hold: an idle copy at the end of the record is ignored,
// and snapshot_ keeps its present content.
void FirmwareImage::restore_state(std::span<const std::byte> saved) {
  size_t offset = 0;
  for (const Region& region : writable_) {
    if (offset + region.size > saved.size()) {
      throw std::logic_error("a saved state shorter than the firmware's memory");
    }
    raw_copy(region.begin, saved.data() + offset, region.size);
    offset += region.size;
  }
}

void FirmwareImage::take_snapshot() {
  size_t offset = 0;
  for (const Region& region : writable_) {
    raw_copy(snapshot_.data() + offset, region.begin, region.size);
    offset += region.size;
  }
}

}  // namespace sim

// What must hold whatever the input: the answers fit their buffer, the record in use keeps its
// mark and is what the page holds, the flags stay flags, the station still answers afterwards,
// and the firmware never stops in its fatal-error trap.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "ext_var.h"
#include "parameter_area.h"
#include "register_station.h"
#include "stories.h"

namespace {

using fuzz::RegisterStation;

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    __builtin_trap();
  }
}

using RecordBytes = std::array<uint8_t, sizeof(configuration_para)>;

RecordBytes bytes_of(const configuration_para& record) {
  RecordBytes bytes{};
  std::memcpy(bytes.data(), &record, bytes.size());
  return bytes;
}

RecordBytes live_record() {
  return bytes_of(configparameters);
}

// The record the next start-up loads is `record`.
bool area_holds(const RegisterStation& station, const RecordBytes& record) {
  const auto found = sim::ParameterArea::newest(station.parameter_area());
  return found && found->record == record;
}

void start(RegisterStation& station, std::span<const uint8_t> page) {
  require(station.start_up(page), "start-up reaches the banner");
  require(station.sent() == "device ON\r\n", "the banner is the only thing sent");
}

void send(RegisterStation& station, std::string_view text) {
  for (const char c : text) {
    station.receive(static_cast<uint8_t>(c));
    station.pass();
  }
}

constexpr size_t kAnswerBuffer = sizeof(Txbuff);

}  // namespace

extern "C" int fuzz_story_configuration_stream(const FirmwareHooks* firmware, const uint8_t* data,
                                               size_t size) {
  constexpr size_t kMaxStream = 160;
  if (size < 1 || size > 1 + kMaxStream) {
    return -1;
  }
  RegisterStation station(*firmware);
  start(station, bytes_of(default_params));
  const uint8_t passes = data[0];
  for (size_t i = 1; i < size; ++i) {
    station.receive(data[i]);
    if ((passes >> (i % 8)) & 1U) {
      station.pass();
    }
  }
  // A frame taken in the last byte, and one that waited behind it.
  station.pass();
  station.pass();
  require(!station.halted(), "no fatal-error trap");
  require(cmdrxd == 0, "every complete frame is processed");
  require(station.longest_transmission() < kAnswerBuffer, "every answer fits the transmit buffer");
  require(configparameters.magic_value == CONFIG_MAGIC_VALUE, "the live record keeps its mark");
  const RecordBytes record = live_record();
  require(area_holds(station, record), "the newest stored record is the record in use");

  // A frame in progress: start again, the page as the stream left it.
  if (startFrame != 0) {
    start(station, record);
  }
  const size_t before = station.sent().size();
  send(station, "*0#");
  require(std::string_view(station.sent()).substr(before) == "config mode enabled\r\n",
          "a well-formed frame is answered");
  require(!station.halted(), "no fatal-error trap");
  return 0;
}

extern "C" int fuzz_story_rfid_stream(const FirmwareHooks* firmware, const uint8_t* data,
                                      size_t size) {
  constexpr size_t kMaxStream = 96;
  if (size < 2 || size > 2 + kMaxStream) {
    return -1;
  }
  configuration_para enrolled = default_params;
  enrolled.RFIDBypassEn = 0;
  std::memset(enrolled.gun1TagId, 0, sizeof(enrolled.gun1TagId));
  std::memset(enrolled.gun2TagId, 0, sizeof(enrolled.gun2TagId));
  std::memcpy(enrolled.gun1TagId, "GUN1TAG00001", 12);
  std::memcpy(enrolled.gun2TagId, "GUN2TAG00002", 12);
  const RecordBytes record = bytes_of(enrolled);

  RegisterStation station(*firmware);
  start(station, record);
  ui8fivesectimeout = 1;
  // From one byte: the gun's pilot state (A..D or unclassified) and its three charge flags.
  const auto set_gun = [](volatile uint8_t& state, volatile charger_parameters& gun, uint8_t bits) {
    constexpr std::array<uint8_t, 5> kStates = {0, 1, 2, 3, 10};
    state = kStates[(bits & 0x0FU) % kStates.size()];
    gun.Authentication_done = (bits >> 4) & 1U;
    gun.chargingStart = (bits >> 5) & 1U;
    gun.chargingStop = (bits >> 6) & 1U;
    gun.Type2_OCPP_Authorization_Flag = 0;
  };
  set_gun(CURRENT_STATE, GUN1, data[0]);
  set_gun(CURRENT_STATE_1, GUN2, data[1]);

  for (size_t i = 2; i < size; ++i) {
    station.receive(data[i]);
    station.pass();
  }
  require(!station.halted(), "no fatal-error trap");
  const auto flags_are_bits = [](const volatile charger_parameters& gun) {
    return gun.Authentication_done <= 1 && gun.chargingStart <= 1 && gun.chargingStop <= 1 &&
           gun.Type2_OCPP_Authorization_Flag <= 1;
  };
  require(flags_are_bits(GUN1) && flags_are_bits(GUN2), "the gun flags stay 0 or 1");
  require(live_record() == record, "the live record is untouched");
  require(area_holds(station, record), "the stored record is untouched");

  // An end byte closes whatever frame is open; then a tag nobody enrolled.
  send(station, "\x03\x02UNKNOWNTAG99\x03");
  require(GUN1.Authentication_done == 0 && GUN2.Authentication_done == 0,
          "an unknown tag withdraws the authorizations");
  require(!station.halted(), "no fatal-error trap");
  return 0;
}

extern "C" int fuzz_story_parameter_page(const FirmwareHooks* firmware, const uint8_t* data,
                                         size_t size) {
  if (size > RegisterStation::kAreaSize) {
    return -1;
  }
  // Page 63 from the input's first 2 KB, page 62 from the rest; in address order here.
  std::array<uint8_t, RegisterStation::kAreaSize> area{};
  area.fill(0xFF);
  const size_t page = RegisterStation::kPageSize;
  std::copy_n(data, std::min(size, page), area.begin() + page);
  if (size > page) {
    std::copy_n(data + page, size - page, area.begin());
  }

  RegisterStation station(*firmware);
  start(station, std::span<const uint8_t>(data, size));
  const auto found = sim::ParameterArea::newest(area);
  if (found) {
    require(live_record() == found->record, "the newest valid record is used as it stands");
    require(station.parameter_area() == area, "an area with a valid record is left alone");
  } else {
    require(live_record() == bytes_of(default_params), "without a valid record, the defaults");
    require(area_holds(station, live_record()), "and the area then holds them");
  }
  return 0;
}

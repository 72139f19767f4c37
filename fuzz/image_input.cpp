/*
 * Keeps a log of the bytes sent on the serial line and judges from it whether a changed parameter
 * record, or a tag match, can be accounted for. Bytes must be added in the order sent, since
 * frames are cut from the log by position. Both queries rescan the whole log on each call and
 * change nothing. A record is checked field by field against the undamaged '*'...'#' frames; tag
 * frames are searched for separately in the raw bytes.
 */
#include "image_input.h"

#include <algorithm>

namespace fuzz {
namespace {

// The tag fields adjoin: gun 1 takes bytes 10 to 23, gun 2 bytes 24 to 37, and the two mark bytes
// follow at 38.
constexpr size_t kTagField = 14;
constexpr size_t kTagLength = 12;
constexpr size_t kGun1Tag = 10;
constexpr size_t kGun2Tag = 24;

// Levels are stored low byte first from byte 2 on, so level 3 is in bytes 8 and 9.
uint16_t level_at(const sim::RecordBytes& r, size_t i) {
  return static_cast<uint16_t>(r[2 + 2 * i] | r[3 + 2 * i] << 8);
}

// The decimal digits of a level command's argument (up to its '#'), as the number they spell.
std::optional<uint32_t> level_argument(const std::string& frame) {
  uint32_t value = 0;
  bool digits = false;
  for (size_t i = 3; i < frame.size() && frame[i] != '#'; ++i) {
    if (frame[i] >= '0' && frame[i] <= '9') {
      // The cap keeps the product within 32 bits and stays above any 16-bit level, so an overlong
      // number equals none. Characters other than digits are skipped: "*811a5#" gives 15.
      value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(frame[i] - '0'), 1U << 20);
      digits = true;
    }
  }
  return digits ? std::optional<uint32_t>(value) : std::nullopt;
}

bool command(const std::string& frame, char code, char subcode) {
  return frame.size() > 2 && frame[1] == code && frame[2] == subcode;
}

// A one-byte switch holds its old value or the one a whole frame set.
bool switch_explained(const std::vector<std::string>& frames, uint8_t before, uint8_t after,
                      char code) {
  return after == before || std::ranges::any_of(frames, [&](const std::string& f) {
           return (after == 1 && command(f, code, '1')) || (after == 0 && command(f, code, '2'));
         });
}

// A tag field holds its old bytes, nothing (a whole removal), or the twelve bytes an enrolment
// frame sent whole puts there: positions 2 to 13 of the frame as far as it reaches (past its '#'
// the firmware takes bytes of earlier frames), then a NUL; the last byte is kept (or cleared).
bool tag_explained(const std::vector<std::string>& frames, const sim::RecordBytes& before,
                   const sim::RecordBytes& after, size_t field, char enrol, char remove) {
  const auto old = std::span(before).subspan(field, kTagField);
  const auto now = std::span(after).subspan(field, kTagField);
  if (std::ranges::equal(old, now)) {
    return true;
  }
  const bool cleared = std::ranges::all_of(now, [](uint8_t b) { return b == 0; });
  return std::ranges::any_of(frames, [&](const std::string& f) {
    if (cleared && command(f, remove, '1')) {
      return true;
    }
    // The field's last two bytes are judged apart, as the loop below compares only the first
    // twelve.
    if (f.size() < 2 || f[1] != enrol || now[kTagLength] != 0 ||
        (now[kTagField - 1] != old[kTagField - 1] && now[kTagField - 1] != 0)) {
      return false;
    }
    // The '#' is compared too: for "*2AB#" the field must begin "AB#", and its bytes 3 to 11 may
    // hold anything.
    for (size_t k = 0; k < kTagLength && 2 + k < f.size(); ++k) {
      if (now[k] != static_cast<uint8_t>(f[2 + k])) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace

// A field that starts with NUL gives an empty string, which is distinct from no tag.
std::optional<std::string> tag_text(const sim::RecordBytes& record, int gun) {
  const auto field = std::span(record).subspan(gun == 1 ? kGun1Tag : kGun2Tag, kTagField);
  const auto nul = std::ranges::find(field, uint8_t{0});
  if (nul == field.end()) {
    return std::nullopt;
  }
  return std::string(field.begin(), nul);
}

// Both vectors grow together, so one index serves a byte and its mark.
void SentStream::add(std::span<const uint8_t> bytes, bool first_damaged) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes_.push_back(bytes[i]);
    damaged_.push_back(first_damaged && i == 0);
  }
}

std::vector<std::string> SentStream::whole_frames() const {
  std::vector<std::string> frames;
  bool in_frame = false;
  size_t start = 0;
  bool damaged = false;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (bytes_[i] == '*') {
      in_frame = true;
      start = i;
      damaged = false;
    }
    // Comes after the reset above, so that a damaged '*' spoils the frame it opens.
    damaged = damaged || damaged_[i];
    if (in_frame && bytes_[i] == '#') {
      if (!damaged) {
        frames.emplace_back(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                            bytes_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
      in_frame = false;
    }
  }
  return frames;
}

bool SentStream::explains(const sim::RecordBytes& before, const sim::RecordBytes& after) const {
  const std::vector<std::string> frames = whole_frames();
  // The mark is required whatever `before` held.
  if (after[38] != 0x66 || after[39] != 0xAA) {
    return false;
  }
  if (!switch_explained(frames, before[0], after[0], '6') ||
      !switch_explained(frames, before[1], after[1], '1')) {
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    // Level 0 answers to "*81", level 3 to "*84". Any whole frame in the log may explain the
    // value, not just the latest.
    const uint16_t level = level_at(after, i);
    const bool set_by_frame = std::ranges::any_of(frames, [&](const std::string& f) {
      return f.size() > 2 && f[1] == '8' && f[2] == static_cast<char>('1' + i) &&
             level_argument(f) == level;
    });
    if (level != level_at(before, i) && !set_by_frame) {
      return false;
    }
  }
  return tag_explained(frames, before, after, kGun1Tag, '2', '4') &&
         tag_explained(frames, before, after, kGun2Tag, '3', '5');
}

bool SentStream::has_rfid_frame(const std::optional<std::string>& tag) const {
  if (!tag) {
    return false;
  }
  // Every offset is tried, so an 0x02 inside another frame can start a match. Fourteen bytes are
  // needed: with i = 0 the end byte is at 13.
  for (size_t i = 0; i + kTagLength + 1 < bytes_.size(); ++i) {
    if (bytes_[i] != 0x02 || bytes_[i + kTagLength + 1] != 0x03) {
      continue;
    }
    const auto frame = std::span(bytes_).subspan(i + 1, kTagLength);
    const auto nul = std::ranges::find(frame, uint8_t{0});
    const bool whole = std::none_of(damaged_.begin() + static_cast<std::ptrdiff_t>(i),
                                    damaged_.begin() + static_cast<std::ptrdiff_t>(i) + 14,
                                    [](bool d) { return d; });
    // The twelve characters are cut at their first NUL, as the enrolled tag is, so shorter tags
    // can match.
    if (whole && std::string(frame.begin(), nul) == *tag) {
      return true;
    }
  }
  return false;
}

}  // namespace fuzz

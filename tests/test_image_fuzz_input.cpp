// The image fuzz target's judge of frames sent whole: a record change or an authorization is
// explained only by a frame whose every byte arrived undamaged.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "image_input.h"
#include "support.h"

namespace {

// Checks that a log of sent bytes justifies a changed record, or an accepted tag, only through
// frames that arrived undamaged. Each case lists pieces of line traffic, which stream_of joins
// into one SentStream, while record_with applies the case's change to a default record. The stream
// is then asked whether it explains the step from the default record to the changed one, or
// whether it holds a given tag's frame.
struct Piece {
  std::string bytes;
  bool damaged = false;  // the line damages its first byte
};

// Pieces are added in order, so a frame may span several; splitting one is how a case damages a
// byte in its middle.
fuzz::SentStream stream_of(const std::vector<Piece>& pieces) {
  fuzz::SentStream sent;
  for (const Piece& p : pieces) {
    sent.add({reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size()}, p.damaged);
  }
  return sent;
}

// Takes a plain function pointer, so the lambdas in the case table cannot capture anything.
sim::RecordBytes record_with(void (*change)(test::Record&)) {
  test::Record r;
  change(r);
  return r.bytes();
}

// The tag must be shorter than the field, because the NUL goes right behind it: 12 characters fill
// indexes 0 to 11 and the NUL lands at 12.
void set_tag1(test::Record& r, std::string_view tag) {
  std::copy(tag.begin(), tag.end(), r.gun1_tag.begin());
  r.gun1_tag[tag.size()] = '\0';
}

TEST(ImageFuzzInput, RecordChangesAreExplainedOnlyByWholeFrames) {
  struct Case {
    const char* name;
    std::vector<Piece> sent;
    void (*change)(test::Record&);
    bool explained;
  };
  // The command must match the field as well as the value: "*83 2650#" explains levels[2] becoming
  // 2650, but "*842650#" does not.
  const std::vector<Case> cases = {
      {"nothing changed", {}, [](test::Record&) {}, true},
      {"GFD on by a whole frame", {{"*11#"}}, [](test::Record& r) { r.gfd_enable = 1; }, true},
      {"GFD on without a frame", {{"*11"}}, [](test::Record& r) { r.gfd_enable = 1; }, false},
      {"GFD on, frame damaged",
       {{"*1"}, {"1#", true}},
       [](test::Record& r) { r.gfd_enable = 1; },
       false},
      {"RFID required", {{"*62#"}}, [](test::Record& r) { r.rfid_bypass = 0; }, true},
      {"level set", {{"*83 2650#"}}, [](test::Record& r) { r.levels[2] = 2650; }, true},
      {"level of another state",
       {{"*842650#"}},
       [](test::Record& r) { r.levels[2] = 2650; },
       false},
      {"enrolment",
       {{"*2ABCDEFGHIJKL#"}},
       [](test::Record& r) { set_tag1(r, "ABCDEFGHIJKL"); },
       true},
      {"enrolment merged across a lost byte",
       {{"*2ABCDEF"}, {"G", true}, {"HIJKL#"}},
       [](test::Record& r) { set_tag1(r, "ABCDEFGHIJKL"); },
       false},
      {"a '*' starts the frame anew",
       {{"*2ABC*2ABCDEFGHIJKL#"}},
       [](test::Record& r) { set_tag1(r, "ABCDEFGHIJKL"); },
       true},
      {"short enrolment: its '#' then older bytes",
       {{"*2AB#"}},
       [](test::Record& r) { set_tag1(r, std::string("AB#\x01zzzzzzzz", 12)); },
       true},
      {"short enrolment with other bytes before its end",
       {{"*2AB#"}},
       [](test::Record& r) { set_tag1(r, "AXBCDEFGHIJK"); },
       false},
      {"removal", {{"*41#"}}, [](test::Record& r) { r.gun1_tag.fill('\0'); }, true},
      {"removal of the other gun",
       {{"*51#"}},
       [](test::Record& r) { r.gun1_tag.fill('\0'); },
       false},
      {"magic broken", {{"*11#"}}, [](test::Record& r) { r.magic = 0xFFFF; }, false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_of(c.sent).explains(test::Record{}.bytes(), record_with(c.change)),
              c.explained);
  }
}

TEST(ImageFuzzInput, AnAuthorizationNeedsTheTagFrameWhole) {
  const std::string tag = "4F00A1B2C3D4";
  const std::string frame = "\x02" + tag + "\x03";
  EXPECT_TRUE(stream_of({{"xx" + frame}}).has_rfid_frame(tag));
  // The cut falls after 0x02 and "4F00", so the damaged byte is the tag's 'A'.
  EXPECT_FALSE(stream_of({{frame.substr(0, 5)}, {frame.substr(5), true}}).has_rfid_frame(tag));
  EXPECT_FALSE(stream_of({{"\x02" + tag}}).has_rfid_frame(tag));
  EXPECT_FALSE(stream_of({{frame}}).has_rfid_frame(std::nullopt));  // a field without a NUL
  EXPECT_FALSE(stream_of({{frame}}).has_rfid_frame("4F00A1B2C3D5"));
}

}  // namespace

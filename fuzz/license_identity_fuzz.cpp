// Feeds arbitrary bytes to license::Load as the identity record (read in pieces of a size
// taken from the input) and compares it with nlohmann-json's parser, excusing only the
// differences the reader documents: it reads the first value only, takes no byte-order mark,
// replaces invalid UTF-8 and lone surrogate escapes with U+FFFD where a general parser
// rejects them, checks only the form of a number (nlohmann refuses one beyond the range of a
// double) and refuses nesting deeper than 10000 levels. The record's rules are then
// applied to nlohmann's reading: an object's "id" members (matched ignoring ASCII case, the
// last string one winning, null leaving it as it was, anything else a type error), null an
// empty record, any other value a type error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "license/license.h"
#include "support/mem_fs.h"
#include "utf8_reference.h"

namespace {

using json = nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

using fuzz_reference::ValidUtf8;

// Whether the text holds a \u escape of a UTF-16 surrogate anywhere: a general parser
// rejects the lone ones, which the reader replaces.
bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 5 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      char c = s[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool NamesId(const std::string& name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') &&
         (name[1] == 'd' || name[1] == 'D');
}

// What nlohmann's reader makes of the first value, through its SAX interface so that the
// order of an object's members (and repeated names) is seen as written.
class Reference : public json::json_sax_t {
 public:
  enum class Top { kNone, kObject, kNull, kOther };
  Top top = Top::kNone;
  std::string id;
  bool type_error = false;

  bool null() override { return Scalar(kNull); }
  bool boolean(bool) override { return Scalar(kOther); }
  bool number_integer(number_integer_t) override { return Scalar(kOther); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(kOther); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(kOther); }
  bool string(string_t& s) override { return Scalar(kString, &s); }
  bool binary(binary_t&) override { return Scalar(kOther); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    if (depth_ == 1) pending_id_ = NamesId(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    number_overflow = e.id == 406;  // out_of_range: "number overflow parsing ..."
    return false;
  }
  bool number_overflow = false;

 private:
  enum Kind { kNull, kString, kOther };
  bool Scalar(Kind kind, const std::string* s = nullptr) {
    if (depth_ == 0) {
      top = kind == kNull ? Top::kNull : Top::kOther;
    } else if (depth_ == 1 && object_ && pending_id_) {
      if (kind == kString) id = *s;
      if (kind == kOther) type_error = true;
    }
    pending_id_ = false;
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0) {
      top = object ? Top::kObject : Top::kOther;
      object_ = object;
    } else if (depth_ == 1 && object_ && pending_id_) {
      type_error = true;
    }
    pending_id_ = false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  bool pending_id_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  size_t chunk = size == 0 ? 1 : size_t{bytes[0]} % 17 + 1;

  auto mem = std::make_shared<testing_support::MemFs>();
  mem->AddFile("/license.json", std::string(data));
  testing_support::ShortReadFs fs(mem, chunk);
  auto [file, open_err] = fs.Open("/license.json");
  Check(!open_err);
  auto [record, err] = license::Load(*file);
  file->Close();

  // What is kept is always valid UTF-8, whatever the input.
  Check(ValidUtf8(record.ID));
  Check((err.kind() == utils::ErrorKind::kEndOfInput) == AllSpace(data));
  if (AllSpace(data)) return 0;

  Reference ref;
  bool parsed = json::sax_parse(data.begin(), data.end(), &ref, json::input_format_t::json,
                                /*strict=*/false);
  bool excused = !ValidUtf8(data) || HasSurrogateEscape(data) ||
                 data.substr(0, 3) == "\xEF\xBB\xBF" || (!parsed && ref.number_overflow) ||
                 err.message().find("exceeded max depth") != std::string::npos;
  if (excused) return 0;

  // Same verdict on the syntax, and then the record's rules on what nlohmann read.
  bool syntax_failed = err && err.message().rfind("type error", 0) != 0;
  Check(parsed == !syntax_failed);
  if (!parsed) return 0;
  switch (ref.top) {
    case Reference::Top::kObject:
      // A type error leaves the record without meaning; otherwise it is nlohmann's "id".
      Check(ref.type_error == static_cast<bool>(err));
      if (!err) Check(record.ID == ref.id);
      break;
    case Reference::Top::kNull:
      Check(!err);
      Check(record.ID.empty());
      break;
    default:
      Check(err.message().rfind("type error", 0) == 0);
      break;
  }
  return 0;
}

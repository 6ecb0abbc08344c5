#include "domain/yaml_read.hpp"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "domain/json_parse.hpp"

namespace agent::domain {

namespace {

using nlohmann::json;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOneOf(const std::string& s, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (s == t) {
      return true;
    }
  }
  return false;
}

// Moves `pos` past the characters that `ok` accepts; returns how many there were.
template <class Pred>
std::size_t skipWhile(const std::string& s, std::size_t& pos, Pred ok) {
  std::size_t start = pos;
  while (pos < s.size() && ok(s[pos])) {
    ++pos;
  }
  return pos - start;
}

std::size_t signLength(const std::string& s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

// [-+]?[0-9]+ (core) or [-+]?(0|[1-9][0-9]*) (YAML 1.1)
bool isDecimalInteger(const std::string& s, PlainScalars rule) {
  std::size_t pos = signLength(s);
  const std::size_t first = pos;
  if (skipWhile(s, pos, isDigit) == 0 || pos != s.size()) {
    return false;
  }
  return rule == PlainScalars::Core || s[first] != '0' || s.size() == first + 1;
}

// 0o[0-7]+ or 0x[0-9a-fA-F]+
bool isPrefixedInteger(const std::string& s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'o' && s[1] != 'x')) {
    return false;
  }
  std::size_t pos = 2;
  if (s[1] == 'o') {
    skipWhile(s, pos, [](char c) { return c >= '0' && c <= '7'; });
  } else {
    skipWhile(s, pos, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return pos == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(const std::string& s) {
  std::size_t pos = signLength(s);
  std::size_t whole = skipWhile(s, pos, isDigit);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t fraction = skipWhile(s, pos, isDigit);
    if (whole == 0 && fraction == 0) {
      return false;
    }
  } else if (whole == 0) {
    return false;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
      ++pos;
    }
    if (skipWhile(s, pos, isDigit) == 0) {
      return false;
    }
  }
  return pos == s.size();
}

json decimalInteger(const std::string& s) {
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const char* end = digits.data() + digits.size();
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(digits.data(), end, i); ec == std::errc() && p == end) {
    return i;
  }
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(digits.data(), end, u); ec == std::errc() && p == end) {
    return u;
  }
  return std::strtod(s.c_str(), nullptr);  // too large for 64 bits: keep it as a number
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A scalar counts as one value, and one more for each four bytes of its text.
std::size_t scalarValues(std::string_view text) { return 1 + text.size() / 4; }

// What the walk is handed: a node's start (scalar, sequence, mapping), a container's end, or an
// alias. The parser's events and the recorded ones of an anchor take the same way.
enum class Op : unsigned char { Plain, Text, SeqStart, MapStart, End, Alias };

// The events inside anchored nodes, one after another in few bytes each: an op, and for a
// scalar its length and text, for an alias its anchor's number.
class Tape {
 public:
  std::size_t size() const { return bytes_.size(); }
  void put(Op op, std::string_view text = {}, std::size_t number = 0) {
    bytes_.push_back(static_cast<char>(op));
    if (op == Op::Plain || op == Op::Text) {
      putNumber(text.size());
      bytes_.append(text);
    } else if (op == Op::Alias) {
      putNumber(number);
    }
  }
  struct Item {
    Op op;
    std::string_view text;
    std::size_t number = 0;
  };
  Item get(std::size_t& pos) const {
    Item item{static_cast<Op>(bytes_[pos++]), {}};
    if (item.op == Op::Plain || item.op == Op::Text) {
      std::size_t n = getNumber(pos);
      item.text = std::string_view(bytes_).substr(pos, n);
      pos += n;
    } else if (item.op == Op::Alias) {
      item.number = getNumber(pos);
    }
    return item;
  }

 private:
  void putNumber(std::size_t n) {
    while (n >= 0x80) {
      bytes_.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    bytes_.push_back(static_cast<char>(n));
  }
  std::size_t getNumber(std::size_t& pos) const {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<unsigned char>(bytes_[pos++]);
      n |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        return n;
      }
    }
  }
  std::string bytes_;
};

struct Anchor {
  std::size_t begin = 0;  // its events on the tape
  std::size_t end = 0;
  std::size_t values = 0;  // as counted for the bound, its own aliases expanded
  std::size_t height = 0;  // levels of containers, itself included (0 for a scalar)
  bool complete = false;
};

// The walk over the events, one at a time, with the containers open on a stack of its own
// (never the thread's): each value is counted, and the nesting checked, before it is built.
class Walker {
 public:
  // With `wholeSize`, the bound on values is the whole text's size; without, the text read so
  // far. With `sink`, the root mapping's members go there one by one, built to `memberShape`.
  Walker(PlainScalars rule, std::optional<std::size_t> wholeSize, YamlMembers* sink,
         const YamlShape* memberShape)
      : rule_(rule), wholeSize_(wholeSize), sink_(sink), memberShape_(memberShape) {
    // Frames point into their parents (a key's text, a value's slot): the stack never moves.
    frames_.reserve(kMaxJsonDepth + 1);
  }

  json take() { return std::move(root_); }

  // One event of the parser (the stream and document events are not handed here).
  void event(const yaml_event_t& e) {
    mark_ = e.end_mark;
    const char* anchor = nullptr;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        auto found = anchorsByName_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (found == anchorsByName_.end()) {
          refuse("an alias names no anchor before it");
        }
        if (openAnchors_ > 0) {
          tape_.put(Op::Alias, {}, found->second);
        }
        alias(found->second);
        return;
      }
      case YAML_SCALAR_EVENT: {
        std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value),
                              e.data.scalar.length);
        auto tag = e.data.scalar.tag
                       ? std::string_view(reinterpret_cast<const char*>(e.data.scalar.tag))
                       : std::string_view();
        bool isText = e.data.scalar.tag ? tag == "!" || tag == kStrTag
                                        : e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
        Op op = isText ? Op::Text : Op::Plain;
        if (e.data.scalar.anchor) {
          std::size_t index = defineAnchor(reinterpret_cast<const char*>(e.data.scalar.anchor));
          tape_.put(op, text);
          Anchor& a = anchors_[index];
          a.end = tape_.size();
          a.values = scalarValues(text);
          a.complete = true;
        } else if (openAnchors_ > 0) {
          tape_.put(op, text);
        }
        node(op, text);
        return;
      }
      case YAML_SEQUENCE_START_EVENT:
        anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
        start(Op::SeqStart, anchor);
        return;
      case YAML_MAPPING_START_EVENT:
        anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
        start(Op::MapStart, anchor);
        return;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (openAnchors_ > 0) {
          tape_.put(Op::End);
        }
        node(Op::End, {});
        return;
      default:
        return;
    }
  }

  // Ends the walk with the document: an empty one is null.
  void endDocument() {
    if (!rootStarted_) {
      placeRootScalar(nullptr);
    }
  }

  [[noreturn]] void refuse(std::string_view why) const {
    throw YamlError("line " + std::to_string(mark_.line + 1) + ", column " +
                    std::to_string(mark_.column + 1) + ": " + std::string(why));
  }

 private:
  struct Frame {
    bool isMap = false;
    json* target = nullptr;            // null: not built
    const YamlShape* shape = nullptr;  // what of it is built
    std::string* keyText = nullptr;    // set when this container is (part of) a key
    bool expectKey = true;             // mappings: the next node is a key
    bool first = true;                 // keys: nothing written inside yet
    bool members = false;              // the root mapping, whose members go to the sink
    std::string key;                   // the key waiting for its value
    std::size_t height = 0;            // levels of containers below
    std::size_t anchor = kNone;        // the anchor this container defines
  };

  void start(Op op, const char* anchorName) {
    std::size_t index = kNone;
    if (anchorName) {
      index = defineAnchor(anchorName);
      anchors_[index].values = values_;
      ++openAnchors_;
    }
    if (openAnchors_ > 0) {
      tape_.put(op);
    }
    node(op, {});
    if (index != kNone) {
      frames_.back().anchor = index;
    }
  }

  std::size_t defineAnchor(const char* name) {
    Anchor a;
    a.begin = tape_.size();
    anchors_.push_back(a);
    // A later anchor of the same name hides the earlier one from the aliases after it.
    anchorsByName_[name] = anchors_.size() - 1;
    return anchors_.size() - 1;
  }

  void count(std::size_t n) {
    values_ += n;
    std::size_t read = wholeSize_ ? *wholeSize_ : mark_.index;
    if (values_ > read + 1) {
      refuse("the document's aliases repeat more values than its text holds");
    }
    if (memberOpen_ && sink_ != nullptr) {
      sink_->building(values_ - memberStart_);
    }
  }

  bool inKey() const {
    if (frames_.empty()) {
      return false;
    }
    const Frame& top = frames_.back();
    return top.keyText != nullptr || (top.isMap && top.expectKey);
  }

  // Writes the separator before the next node of a key container.
  void keySeparator(Frame& f) {
    if (f.isMap) {
      *f.keyText += f.expectKey ? (f.first ? "" : ", ") : ": ";
      f.expectKey = !f.expectKey;
    } else if (!f.first) {
      *f.keyText += ", ";
    }
    f.first = false;
  }

  void node(Op op, std::string_view text) {
    if (op == Op::End) {
      end();
      return;
    }
    const bool container = op == Op::SeqStart || op == Op::MapStart;
    if (container && frames_.size() >= kMaxJsonDepth) {
      refuse(tooDeepJsonMessage());
    }
    if (frames_.empty()) {
      rootNode(op, text);
      return;
    }
    std::size_t top = frames_.size() - 1;
    if (frames_[top].keyText != nullptr) {
      count(container ? 1 : scalarValues(text));
      keySeparator(frames_[top]);
      if (container) {
        pushKeyFrame(op, frames_[top].keyText);
      } else {
        *frames_[top].keyText += text;
      }
      return;
    }
    if (frames_[top].isMap && frames_[top].expectKey) {
      frames_[top].key.clear();
      if (container) {
        count(1);
        pushKeyFrame(op, &frames_[top].key);
      } else {
        frames_[top].key.assign(text);
        frames_[top].expectKey = false;
      }
      return;
    }
    count(container ? 1 : scalarValues(text));
    json* slot = nullptr;
    const YamlShape* shape = nullptr;
    if (frames_[top].members) {
      member_ = nullptr;
      slot = &member_;
      shape = memberShape_;
      memberOpen_ = true;
      memberStart_ = values_ - (container ? 1 : scalarValues(text));
    } else {
      childSlot(frames_[top], slot, shape);
    }
    if (frames_[top].isMap) {
      frames_[top].expectKey = true;
    }
    if (container) {
      pushValueFrame(op, slot, shape);
      return;
    }
    if (slot != nullptr) {
      *slot =
          op == Op::Text ? json(std::string(text)) : resolvePlainScalar(std::string(text), rule_);
    }
    if (frames_[top].members) {
      deliver(top);
    }
  }

  // Where the next value inside `f` goes, and what of it is built.
  void childSlot(Frame& f, json*& slot, const YamlShape*& shape) {
    if (f.target == nullptr) {
      return;
    }
    if (f.isMap) {
      shape = f.shape->isWhole() ? f.shape : f.shape->member(f.key);
      if (shape != nullptr) {
        slot = &(*f.target)[f.key];
      }
    } else if (f.shape->isWhole()) {
      f.target->push_back(nullptr);
      slot = &f.target->back();  // stays put: the array gets no new element until it is done
      shape = f.shape;
    }
  }

  void rootNode(Op op, std::string_view text) {
    rootStarted_ = true;
    const bool container = op == Op::SeqStart || op == Op::MapStart;
    count(container ? 1 : scalarValues(text));
    if (sink_ != nullptr && op == Op::MapStart) {
      Frame f;
      f.isMap = true;
      f.members = true;
      frames_.push_back(std::move(f));
      return;
    }
    const YamlShape* shape = sink_ != nullptr ? &kEmptyShape : &kWholeShape;
    if (container) {
      pushValueFrame(op, &root_, shape);
    } else {
      placeRootScalar(op == Op::Text ? json(std::string(text))
                                     : resolvePlainScalar(std::string(text), rule_));
    }
  }

  void placeRootScalar(json value) {
    rootStarted_ = true;
    root_ = std::move(value);
    finishRoot();
  }

  void finishRoot() {
    if (sink_ != nullptr && !rootIsMembers_) {
      sink_->root(std::move(root_));
    }
  }

  void pushValueFrame(Op op, json* slot, const YamlShape* shape) {
    Frame f;
    f.isMap = op == Op::MapStart;
    if (slot != nullptr) {
      *slot = f.isMap ? json::object() : json::array();
      f.target = slot;
      f.shape = shape;
    }
    frames_.push_back(std::move(f));
  }

  void pushKeyFrame(Op op, std::string* keyText) {
    Frame f;
    f.isMap = op == Op::MapStart;
    f.keyText = keyText;
    *keyText += f.isMap ? "{" : "[";
    frames_.push_back(std::move(f));
  }

  void end() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (done.anchor != kNone) {
      Anchor& a = anchors_[done.anchor];
      a.end = tape_.size();
      a.values = values_ - a.values;
      a.height = done.height + 1;
      a.complete = true;
      --openAnchors_;
    }
    if (done.keyText != nullptr) {
      *done.keyText += done.isMap ? "}" : "]";
    }
    if (frames_.empty()) {
      rootIsMembers_ = done.members;
      finishRoot();
      return;
    }
    Frame& parent = frames_.back();
    parent.height = std::max(parent.height, done.height + 1);
    if (done.keyText != nullptr && parent.keyText == nullptr) {
      parent.expectKey = false;  // the key is written; its value comes next
    } else if (parent.members) {
      deliver(frames_.size() - 1);
    }
  }

  void deliver(std::size_t membersFrame) {
    memberOpen_ = false;
    sink_->member(std::move(frames_[membersFrame].key), std::move(member_));
    member_ = nullptr;
  }

  void alias(std::size_t index) {
    const Anchor a = anchors_[index];
    if (!a.complete) {
      refuse("the document's aliases repeat more values than its text holds");
    }
    if (!needsBuilding()) {
      // Nothing of it is built here: only its count and its depth matter.
      if (frames_.size() + a.height > kMaxJsonDepth) {
        refuse(tooDeepJsonMessage());
      }
      count(a.values);
      Frame& top = frames_.back();
      top.height = std::max(top.height, a.height);
      if (top.isMap) {
        top.expectKey = true;
      }
      return;
    }
    for (std::size_t pos = a.begin; pos < a.end;) {
      Tape::Item item = tape_.get(pos);
      if (item.op == Op::Alias) {
        alias(item.number);
      } else {
        node(item.op, item.text);
      }
    }
  }

  // Whether the node at the current place is built (or is a key, whose text is needed).
  bool needsBuilding() const {
    if (frames_.empty() || inKey()) {
      return true;
    }
    const Frame& top = frames_.back();
    if (top.members) {
      return true;
    }
    if (top.target == nullptr) {
      return false;
    }
    if (top.isMap) {
      return top.shape->isWhole() || top.shape->member(top.key) != nullptr;
    }
    return top.shape->isWhole();
  }

  static inline const YamlShape kWholeShape = YamlShape::whole();
  static inline const YamlShape kEmptyShape = YamlShape::members({});

  PlainScalars rule_;
  std::optional<std::size_t> wholeSize_;
  YamlMembers* sink_;
  const YamlShape* memberShape_;
  yaml_mark_t mark_{};
  std::size_t values_ = 0;
  std::vector<Frame> frames_;
  json root_;
  json member_;
  bool memberOpen_ = false;
  std::size_t memberStart_ = 0;
  bool rootStarted_ = false;
  bool rootIsMembers_ = false;
  Tape tape_;
  std::vector<Anchor> anchors_;
  std::unordered_map<std::string, std::size_t> anchorsByName_;
  std::size_t openAnchors_ = 0;
};

// One libyaml parser, freed with the object.
class Parser {
 public:
  Parser() {
    if (yaml_parser_initialize(&p_) == 0) {
      throw std::bad_alloc();
    }
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &p_; }

  [[noreturn]] void fail() const {
    std::string why = p_.problem ? p_.problem : "not YAML";
    if (p_.context) {
      why = std::string(p_.context) + ", " + why;
    }
    const yaml_mark_t& at = p_.problem_mark;
    throw YamlError("line " + std::to_string(at.line + 1) + ", column " +
                    std::to_string(at.column + 1) + ": " + why);
  }

 private:
  yaml_parser_t p_{};
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &e_; }

 private:
  yaml_event_t e_{};
};

// Runs the parser over the first document and hands its events to the walker. `pending` holds
// what the input function threw, which libyaml (C) must not see pass through it.
void walk(Parser& parser, Walker& walker, std::exception_ptr& pending) {
  for (;;) {
    Event e;
    if (yaml_parser_parse(parser.get(), e.get()) == 0) {
      if (pending) {
        std::rethrow_exception(pending);
      }
      parser.fail();
    }
    yaml_event_type_t type = e.get()->type;
    if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) {
      walker.endDocument();
      return;
    }
    walker.event(*e.get());
  }
}
}  // namespace

json resolvePlainScalar(const std::string& s, PlainScalars rule) {
  if (isOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    return nullptr;
  }
  switch (rule) {
    case PlainScalars::Yaml11:
      if (isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return true;
      }
      if (isOneOf(s,
                  {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return false;
      }
      break;
    case PlainScalars::Core:
      if (isOneOf(s, {"true", "True", "TRUE"})) {
        return true;
      }
      if (isOneOf(s, {"false", "False", "FALSE"})) {
        return false;
      }
      if (isPrefixedInteger(s)) {
        std::uint64_t u = 0;
        const char* end = s.data() + s.size();
        auto [p, ec] = std::from_chars(s.data() + 2, end, u, s[1] == 'o' ? 8 : 16);
        if (ec == std::errc() && p == end) {
          return u;
        }
        return s;
      }
      break;
  }
  if (isDecimalInteger(s, rule)) {
    return decimalInteger(s);
  }
  if (isFloat(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) {
      return d;
    }
  }
  return s;
}

const YamlShape* YamlShape::member(std::string_view key) const {
  for (const auto& [name, shape] : named_) {
    if (name == key) {
      return &shape;
    }
  }
  return nullptr;
}

json readYamlValue(std::string_view text, PlainScalars rule) {
  Parser parser;
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // Without aliases every value takes at least one byte of text (the empty document is one null).
  Walker walker(rule, text.size(), nullptr, nullptr);
  std::exception_ptr none;
  walk(parser, walker, none);
  return walker.take();
}

namespace {

struct InputState {
  const YamlInput* input;
  std::exception_ptr pending;
};

int readInput(void* data, unsigned char* buffer, std::size_t size, std::size_t* read) {
  auto* state = static_cast<InputState*>(data);
  try {
    *read = (*state->input)(reinterpret_cast<char*>(buffer), size);
    return 1;
  } catch (...) {
    state->pending = std::current_exception();
    *read = 0;
    return 0;
  }
}

}  // namespace

void readYamlMembers(const YamlInput& input, PlainScalars rule, const YamlShape& memberShape,
                     YamlMembers& sink) {
  Parser parser;
  InputState state{&input, nullptr};
  yaml_parser_set_input(parser.get(), &readInput, &state);
  Walker walker(rule, std::nullopt, &sink, &memberShape);
  walk(parser, walker, state.pending);
}

}  // namespace agent::domain

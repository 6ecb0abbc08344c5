#include "apps/yaml_json.hpp"

#include <yaml.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace agent::apps {

namespace {

// A YAML 1.1 float needs a "." and a signed exponent; nlohmann writes 1e+100 or 1e-05, so a
// missing "." is put in front of the exponent (or at the end).
std::string yamlFloat(double d) {
  std::string s = nlohmann::json(d).dump();
  if (s.find('.') == std::string::npos) {
    std::size_t e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

// libyaml's emitter, writing into a string; each event is checked as it is handed over.
class Emitter {
 public:
  Emitter() {
    if (yaml_emitter_initialize(&e_) == 0) {
      throw std::bad_alloc();
    }
    yaml_emitter_set_output(&e_, &Emitter::write, &text_);
    yaml_emitter_set_unicode(&e_, 1);  // text other than ASCII as its UTF-8 bytes
    yaml_emitter_set_width(&e_, -1);   // no folding of long texts
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void stream(bool begin) {
    yaml_event_t ev;
    if (begin) {
      yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    } else {
      yaml_stream_end_event_initialize(&ev);
    }
    emit(ev);
  }
  void document(bool begin) {
    yaml_event_t ev;
    if (begin) {
      yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    } else {
      yaml_document_end_event_initialize(&ev, 1);
    }
    emit(ev);
  }
  void plain(const std::string& text) { scalar(text, YAML_PLAIN_SCALAR_STYLE); }
  void quoted(const std::string& text) { scalar(text, YAML_DOUBLE_QUOTED_SCALAR_STYLE); }
  void begin(bool map, bool flow) {
    yaml_event_t ev;
    if (map) {
      yaml_mapping_start_event_initialize(
          &ev, nullptr, nullptr, 1, flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    } else {
      yaml_sequence_start_event_initialize(
          &ev, nullptr, nullptr, 1, flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
    }
    emit(ev);
  }
  void end(bool map) {
    yaml_event_t ev;
    if (map) {
      yaml_mapping_end_event_initialize(&ev);
    } else {
      yaml_sequence_end_event_initialize(&ev);
    }
    emit(ev);
  }
  std::string take() { return std::move(text_); }

 private:
  void scalar(const std::string& text, yaml_scalar_style_t style) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw std::runtime_error("YAML writer: a text too long to write");
    }
    yaml_event_t ev;
    auto* bytes = reinterpret_cast<const yaml_char_t*>(text.data());
    if (yaml_scalar_event_initialize(&ev, nullptr, nullptr, bytes, static_cast<int>(text.size()), 1,
                                     1, style) == 0) {
      throw std::runtime_error("YAML writer: a text too long to write");
    }
    emit(ev);
  }
  void emit(yaml_event_t& ev) {
    // The emitter takes the event over, on failure too.
    if (yaml_emitter_emit(&e_, &ev) == 0) {
      throw std::runtime_error(std::string("YAML writer: ") +
                               (e_.problem ? e_.problem : "cannot write the value"));
    }
  }
  static int write(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  yaml_emitter_t e_{};
  std::string text_;
};

void emitScalar(Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out.plain(v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out.plain(v.dump());
      return;
    case nlohmann::json::value_t::number_float:
      out.plain(yamlFloat(v.get<double>()));
      return;
    case nlohmann::json::value_t::string:
      out.quoted(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      out.plain("~");
      return;
  }
}

// The value as YAML events, depth first with a stack of open containers instead of recursion.
// Below kBlockDepth levels containers are written in flow style ([a, b], {"k": v}): block style
// indents every line by its depth, so a deep value would grow with the square of its depth.
void emit(Emitter& out, const nlohmann::json& v) {
  constexpr std::size_t kBlockDepth = 8;
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  auto enter = [&](const nlohmann::json& x) {
    if (!x.is_array() && !x.is_object()) {
      emitScalar(out, x);
      return;
    }
    out.begin(x.is_object(), x.empty() || open.size() >= kBlockDepth);
    open.push_back({&x, x.cbegin()});
  };
  enter(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out.end(top.container->is_object());
      open.pop_back();
      continue;
    }
    auto element = top.next++;
    if (top.container->is_object()) {
      out.quoted(element.key());
    }
    enter(*element);  // may grow `open`: `top` is not used after this
  }
}

}  // namespace

std::string jsonToYaml(const nlohmann::json& value) {
  Emitter out;
  out.stream(true);
  out.document(true);
  emit(out, value);
  out.document(false);
  out.stream(false);
  return out.take();
}

}  // namespace agent::apps

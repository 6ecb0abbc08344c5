// A stand-in for the device's app-manager tool, for tests.
//
// State lives in the folder named by APPMGR_STATE:
//   apps.json        {"<id>": {"version": "1.0.0", "status": "RUNNING", "tor_address": "...",
//                              "configured": true, "spec": <json>, "config": <json>}, ...}
//   version          the tool's own version text (default "0.2.5")
//   update-version   the version a "self-update" installs (default: unchanged)
//   installable.json records that "install --no-cache ID" adds under ID (default: a stopped,
//                    unconfigured 0.1.0 app)
//   faults.json      {"<command word>" or "*": {"exit": N, "stdout": "...", "stdout_hex": "...",
//                    "stdout_parts": [{"text": "...", "repeat": N}, ...], "stderr": "...",
//                    "signal": N, "delay": seconds}}; a fault with "exit", "stdout",
//                    "stdout_hex" or "stdout_parts" replaces the command: that output, that exit
//                    code (default 0), no state change. "stdout_parts" writes each text the given
//                    number of times (default 1), in order, so that a small fault file can stand
//                    for output nested 60,000 deep or hundreds of megabytes long. "signal" ends
//                    the tool with that signal after the delay. "delay" alone only slows the
//                    command down. "leave_child": N leaves a "sleep N" behind that holds the
//                    tool's standard streams after the tool has answered and exited (in a session
//                    of its own with "leave_child_session": true); its pid is appended to the
//                    file "left".
//   log              one JSON line per run: {"argv": [...], "stdin": "...", "fds": [...]}, where
//                    "fds" lists the descriptors above 2 the tool found open when it started
//   tor-repaired     touched by "tor repair"
//
// Configurations given on standard input as YAML are read the way a YAML 1.1 tool reads them:
// plain scalars take their implicit types (true/yes/on, numbers, null, timestamps), quoted scalars
// stay strings. A timestamp is stored as {"!!timestamp": "<text>"} so that it differs from a
// string.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::string stateDir;

std::string path(const std::string& name) { return stateDir + "/" + name; }

bool readFile(const std::string& name, std::string& out) {
  std::ifstream f(path(name), std::ios::binary);
  if (!f) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

json readJson(const std::string& name, json fallback) {
  std::string text;
  if (!readFile(name, text)) {
    return fallback;
  }
  return json::parse(text);
}

void writeFile(const std::string& name, const std::string& content) {
  std::string tmp = path(name) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::rename(tmp.c_str(), path(name).c_str());
}

std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

json plainScalar(const std::string& s) {
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex kFalse("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  static const std::regex kInt("[-+]?(0|[1-9][0-9_]*)");
  static const std::regex kHex("[-+]?0x[0-9a-fA-F_]+");
  static const std::regex kFloat(
      "[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const std::regex kTimestamp("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  if (std::regex_match(s, kNull)) {
    return nullptr;
  }
  if (std::regex_match(s, kTrue)) {
    return true;
  }
  if (std::regex_match(s, kFalse)) {
    return false;
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') {
      digits.push_back(c);
    }
  }
  if (std::regex_match(s, kInt)) {
    return std::stoll(digits);
  }
  if (std::regex_match(s, kHex)) {
    return std::stoll(digits, nullptr, 16);
  }
  if (std::regex_match(s, kFloat)) {
    return std::stod(digits);
  }
  if (std::regex_match(s, kTimestamp)) {
    return json{{"!!timestamp", s}};
  }
  return s;
}

json nodeToJson(yaml_document_t& doc, yaml_node_t* n) {
  if (n == nullptr) {
    return nullptr;
  }
  switch (n->type) {
    case YAML_SCALAR_NODE: {
      std::string text(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
      return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? plainScalar(text) : json(text);
    }
    case YAML_SEQUENCE_NODE: {
      json a = json::array();
      for (yaml_node_item_t* i = n->data.sequence.items.start; i < n->data.sequence.items.top;
           ++i) {
        a.push_back(nodeToJson(doc, yaml_document_get_node(&doc, *i)));
      }
      return a;
    }
    case YAML_MAPPING_NODE: {
      json o = json::object();
      for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
        json k = nodeToJson(doc, yaml_document_get_node(&doc, p->key));
        o[k.is_string() ? k.get<std::string>() : "!!key:" + k.dump()] =
            nodeToJson(doc, yaml_document_get_node(&doc, p->value));
      }
      return o;
    }
    case YAML_NO_NODE:
      break;
  }
  return nullptr;
}

// The first document of the text; throws std::runtime_error when it is not YAML.
json yamlToJson(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t doc;
  if (yaml_parser_load(&parser, &doc) == 0) {
    std::string why = parser.problem ? parser.problem : "not YAML";
    yaml_parser_delete(&parser);
    throw std::runtime_error(why);
  }
  json out = nodeToJson(doc, yaml_document_get_root_node(&doc));
  yaml_document_delete(&doc);
  yaml_parser_delete(&parser);
  return out;
}

// Descriptors above the standard three that were open when the tool started: a caller that leaks
// its pipes or sockets into children shows up here.
std::vector<int> inheritedDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    return fds;
  }
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) {
      fds.push_back(fd);
    }
  }
  ::closedir(d);
  return fds;
}

// Writes each part's text `repeat` times, in blocks of about a megabyte.
void writeParts(const json& parts) {
  for (const auto& part : parts) {
    const std::string text = part.value("text", std::string());
    auto repeat = part.value("repeat", std::uint64_t{1});
    if (text.empty()) {
      continue;
    }
    const std::uint64_t perBlock = std::max<std::uint64_t>(1, (1u << 20) / text.size());
    std::string block;
    for (std::uint64_t i = 0; i < std::min(perBlock, repeat); ++i) {
      block += text;
    }
    while (repeat > 0) {
      const std::uint64_t n = std::min(perBlock, repeat);
      std::cout.write(block.data(), static_cast<std::streamsize>(n * text.size()));
      repeat -= n;
    }
  }
}

// Starts "sleep `seconds`" on the tool's own standard streams, without the state lock, and notes
// its pid in "left".
void leaveChild(int seconds, bool ownSession, int lockFd) {
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(lockFd);  // the lock belongs to this run, not to what it leaves
    if (ownSession) {
      ::setsid();
    }
    const std::string s = std::to_string(seconds);
    ::execlp("sleep", "sleep", s.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::ofstream(path("left"), std::ios::app) << pid << "\n";
}

int fail(const std::string& message, int code = 1) {
  std::cerr << "appmgr: " << message << "\n";
  return code;
}

int run(const std::vector<std::string>& args, const std::string& input) {
  if (args.empty()) {
    return fail("no command", 2);
  }
  const std::string& cmd = args[0];
  json apps = readJson("apps.json", json::object());
  auto save = [&] { writeFile("apps.json", apps.dump(2) + "\n"); };
  auto needApp = [&](std::size_t i) -> json* {
    if (args.size() <= i || !apps.contains(args[i])) {
      return nullptr;
    }
    return &apps[args[i]];
  };

  if (cmd == "list" && args.size() == 3 && args[1] == "-s" && args[2] == "--json") {
    json out = json::object();
    for (auto& [id, app] : apps.items()) {
      out[id] = {{"version", app.value("version", "0.0.0")},
                 {"status", app.value("status", "STOPPED")},
                 {"tor_address", app.value("tor_address", id + ".onion")},
                 {"configured", app.value("configured", false)}};
    }
    std::cout << dumpJson(out) << "\n";
    return 0;
  }
  if ((cmd == "start" || cmd == "stop") && args.size() == 2) {
    json* app = needApp(1);
    if (app == nullptr) {
      return fail(args[1] + " is not installed");
    }
    (*app)["status"] = cmd == "start" ? "RUNNING" : "STOPPED";
    save();
    std::cout << (cmd == "start" ? "started " : "stopped ") << args[1] << "\n";
    return 0;
  }
  if (cmd == "semver" && args.size() == 1) {
    std::string v = "0.2.5";
    readFile("version", v);
    std::cout << trim(v) << "\n";
    return 0;
  }
  if (cmd == "self-update" && args.size() == 2) {
    std::string v;
    if (readFile("update-version", v)) {
      writeFile("version", trim(v) + "\n");
    }
    std::cout << "updated to " << args[1] << "\n";
    return 0;
  }
  if (cmd == "info" && args.size() == 4 && args[2] == "-c" && args[3] == "--json") {
    json* app = needApp(1);
    if (app == nullptr) {
      return fail(args[1] + " is not installed");
    }
    json cfg = {{"spec", app->value("spec", json::object())},
                {"config", app->value("config", json::object())},
                {"rules", json::array()}};
    std::cout << dumpJson(json{{"config", cfg}, {"id", args[1]}}) << "\n";
    return 0;
  }
  if (cmd == "configure" && (args.size() == 2 || (args.size() == 3 && args[2] == "--stdin"))) {
    json* app = needApp(1);
    if (app == nullptr) {
      return fail(args[1] + " is not installed");
    }
    if (args.size() == 3) {
      try {
        (*app)["config"] = yamlToJson(input);
      } catch (const std::runtime_error& e) {
        return fail(std::string("bad YAML: ") + e.what(), 3);
      }
    }
    (*app)["configured"] = true;
    save();
    return 0;
  }
  if (cmd == "install" && args.size() == 3 && args[1] == "--no-cache") {
    json installable = readJson("installable.json", json::object());
    json record = installable.contains(args[2])
                      ? installable[args[2]]
                      : json{{"version", "0.1.0"}, {"status", "STOPPED"}, {"configured", false}};
    if (!record.contains("tor_address")) {
      record["tor_address"] = args[2] + ".onion";
    }
    apps[args[2]] = record;
    save();
    std::cout << "installed " << args[2] << "\n";
    return 0;
  }
  if (cmd == "tor" && args.size() == 2 && args[1] == "repair") {
    writeFile("tor-repaired", "");
    return 0;
  }
  return fail("unknown command line", 2);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("APPMGR_STATE");
  if (dir == nullptr || *dir == '\0') {
    return fail("APPMGR_STATE is not set", 2);
  }
  stateDir = dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<int> inherited = inheritedDescriptors();

  // The shell-run "tor repair" has the caller's own standard input, which may never end.
  std::string input;
  if (args.empty() || args[0] != "tor") {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  // One run at a time changes the state and the log.
  int lockFd = ::open(path("lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
    return fail("cannot lock the state folder", 2);
  }
  {
    std::ofstream log(path("log"), std::ios::app | std::ios::binary);
    log << dumpJson(json{{"argv", args}, {"stdin", input}, {"fds", inherited}}) << "\n";
  }

  json faults = readJson("faults.json", json::object());
  std::string word = args.empty() ? "" : args[0];
  json fault = faults.contains(word) ? faults[word] : faults.value("*", json::object());
  if (fault.contains("delay")) {
    ::flock(lockFd, LOCK_UN);  // slow runs must not hold up concurrent ones
    std::this_thread::sleep_for(std::chrono::duration<double>(fault["delay"].get<double>()));
    ::flock(lockFd, LOCK_EX);
  }
  if (fault.contains("leave_child")) {
    leaveChild(fault["leave_child"].get<int>(), fault.value("leave_child_session", false), lockFd);
  }
  if (fault.contains("stderr")) {
    std::cerr << fault["stderr"].get<std::string>();
  }
  if (fault.contains("signal")) {
    std::cout.flush();
    ::signal(fault["signal"].get<int>(), SIG_DFL);
    ::raise(fault["signal"].get<int>());
  }
  if (fault.contains("exit") || fault.contains("stdout") || fault.contains("stdout_hex") ||
      fault.contains("stdout_parts")) {
    std::cout << (fault.contains("stdout_hex") ? unhex(fault["stdout_hex"].get<std::string>())
                                               : fault.value("stdout", std::string()));
    writeParts(fault.value("stdout_parts", json::array()));
    std::cout.flush();
    return fault.value("exit", 0);
  }
  try {
    return run(args, input);
  } catch (const std::exception& e) {
    return fail(std::string("state error: ") + e.what(), 70);
  }
}

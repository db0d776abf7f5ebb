#include "control/json_control_client.h"

#include "common/json_shape.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace vornix::stub {
namespace {

using Json = nlohmann::ordered_json;

// A request that cannot be answered; the text is the error answer's reason,
// kept whole (what() would end it at a zero byte of a name it quotes).
class RequestError : public std::exception {
 public:
  explicit RequestError(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

std::string compact(const Json& json) {
  // Texts from files or hosts may not be valid UTF-8; never let that throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string joinPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// The request's shape with every leaf taken from the tree. With nullLeavesOnly
// a non-null leaf is refused (get); otherwise any leaf is replaced (set echo).
Json fillFromTree(const Json& request, const Json& tree, const std::string& path,
                  bool nullLeavesOnly) {
  if (request.is_null()) return tree;
  if (!request.is_object() || !tree.is_object()) {
    if (!nullLeavesOnly && !tree.is_object()) return tree;
    throw RequestError("wrong type: " + (path.empty() ? std::string("request") : path));
  }
  Json answer = Json::object();
  for (const auto& [key, value] : request.items()) {
    const auto found = tree.find(key);
    if (found == tree.end()) throw RequestError("unknown key: " + joinPath(path, key));
    answer[key] = fillFromTree(value, *found, joinPath(path, key), nullLeavesOnly);
  }
  return answer;
}

const Json& member(const Json& object, const char* key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) throw RequestError("missing key: " + joinPath(path, key));
  return *found;
}

std::string textOf(const Json& value, const std::string& path) {
  if (!value.is_string()) throw RequestError("wrong type: " + path);
  return value.get<std::string>();
}

void collectChange(const Json& node, const std::string& path, SettingsChange& change) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) collectChange(value, joinPath(path, key), change);
    return;
  }
  if (path == "in.gain") {
    if (!node.is_number()) throw RequestError("wrong type: " + path);
    if (!validGain(node)) throw RequestError("out of range: " + path);
    change.inputGainDb = node.get<double>();
  } else if (path == "limiter.ceiling") {
    if (!node.is_number()) throw RequestError("wrong type: " + path);
    if (!validCeiling(node)) throw RequestError("out of range: " + path);
    change.ceilingDb = node.get<double>();
  } else if (path == "settings.r128.on") {
    if (!node.is_boolean()) throw RequestError("wrong type: " + path);
    change.r128On = node.get<bool>();
  } else if (path == "presetinfo.name") {
    change.presetName = textOf(node, path);
  } else if (path == "processorname" || path == "version" || path == "delay" ||
             path == "presetinfo.modified") {
    throw RequestError("read-only: " + path);
  } else {
    throw RequestError(path.empty() ? "wrong type: set" : "unknown key: " + path);
  }
}

void throwIfFailed(const std::string& error) {
  if (!error.empty()) throw RequestError(error);
}

Json presetRequest(InstanceControl& control, const Json& request) {
  if (!request.is_object() || request.size() != 1) {
    throw RequestError("wrong type: preset");
  }
  const std::string operation = request.begin().key();
  const Json& argument = request.begin().value();
  const std::string path = "preset." + operation;
  Json answer = Json::object();
  if (operation == "list") {
    if (!argument.is_null()) throw RequestError("wrong type: " + path);
    PresetListing listing = control.presetNames();
    answer["preset"]["list"] = std::move(listing.names);
    // Cut at the bound: the store holds more than are listed.
    if (listing.more) answer["preset"]["more"] = true;
    return answer;
  }
  if (operation == "save") {
    throwIfFailed(control.savePreset(textOf(argument, path)));
  } else if (operation == "load") {
    SettingsChange change;
    change.presetName = textOf(argument, path);
    throwIfFailed(control.apply(change));
  } else if (operation == "remove") {
    throwIfFailed(control.removePreset(textOf(argument, path)));
  } else if (operation == "rename") {
    if (!argument.is_object()) throw RequestError("wrong type: " + path);
    for (const auto& [key, value] : argument.items()) {
      if (key != "from" && key != "to") throw RequestError("unknown key: " + joinPath(path, key));
    }
    throwIfFailed(control.renamePreset(textOf(member(argument, "from", path), path + ".from"),
                                       textOf(member(argument, "to", path), path + ".to")));
  } else {
    throw RequestError("unknown key: " + path);
  }
  answer["preset"] = request;
  return answer;
}

}  // namespace

std::string errorAnswer(const std::string& reason) {
  Json answer = Json::object();
  answer["error"] = reason;
  return compact(answer);
}

JsonControlClient::JsonControlClient(std::shared_ptr<InstanceControl> control)
    : control_(std::move(control)), changeRevision_(control_->revision()) {}

std::string JsonControlClient::answer(const std::string& request) {
  try {
    if (control_->exited()) return errorAnswer("instance exited");
    // JSON text has no NUL; a parser reading up to one would answer the valid
    // prefix of a request that is not valid as a whole.
    if (request.find('\0') != std::string::npos) return errorAnswer("bad JSON");
    if (const std::string refusal = refusedJsonShape(request); !refusal.empty()) return errorAnswer(refusal);
    const Json parsed = Json::parse(request, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return errorAnswer("bad JSON");
    if (!parsed.is_object() || parsed.size() != 1) {
      return errorAnswer("a request is an object with one key");
    }
    const std::string kind = parsed.begin().key();
    const Json& body = parsed.begin().value();
    Json answer = Json::object();
    if (kind == "get") {
      answer["get"] = fillFromTree(body, control_->tree(), "", true);
    } else if (kind == "set") {
      if (!body.is_object() || body.empty()) throw RequestError("wrong type: set");
      SettingsChange change;
      collectChange(body, "", change);
      throwIfFailed(control_->apply(change));
      answer["set"] = fillFromTree(body, control_->tree(), "", false);
    } else if (kind == "change") {
      if (!body.is_null()) throw RequestError("wrong type: change");
      std::lock_guard lock(changeMutex_);
      answer["change"] = control_->changesSince(changeRevision_);
    } else if (kind == "preset") {
      answer = presetRequest(*control_, body);
    } else {
      return errorAnswer("unknown request: " + kind);
    }
    return compact(answer);
  } catch (const RequestError& error) {
    return errorAnswer(error.reason());
  } catch (const std::exception& error) {
    return errorAnswer(std::string("request failed: ") + error.what());
  }
}

}  // namespace vornix::stub

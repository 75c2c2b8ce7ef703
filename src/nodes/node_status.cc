/*
 * Builds the status document as compact JSON text and packs a dotted version into a 32-bit number.
 * ToJSON feeds the members one by one to an ObjectWriter, whose methods append to one shared
 * string and keep one shared error, so a float that cannot be written surfaces only at Finish.
 * VersionToLong stands apart from this and keeps no state.
 */
#include "nodes/node_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "monitor/json_number.h"

namespace tarsk::nodes {
namespace {

// Writes members in call order, which the document's readers rely on.
class ObjectWriter {
 public:
  void Text(std::string_view key, const std::string& value) {
    Key(key);
    // nlohmann does the quoting and escaping. Its default handler would throw on invalid UTF-8;
    // replace substitutes the bad bytes, so a strange hostname cannot abort the report.
    out_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  template <typename Int>
  void Integer(std::string_view key, Int value) {
    Key(key);
    out_ += std::to_string(value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void Float(std::string_view key, double value) {
    Key(key);
    // The first failure is the one kept. By then the text holds keys without values, but Finish
    // returns the error instead of that text.
    if (!err_.ok()) return;
    base::Result<std::string> text = monitor::JSONFloat(value);
    if (!text.ok()) {
      err_ = base::Error::New("json: " + text.error().message() + " in '" + std::string(key) + "'");
      return;
    }
    out_ += *text;
  }
  base::Result<std::string> Finish() {
    if (!err_.ok()) return err_;
    return out_ + "}";
  }

 private:
  // out_ starts as "{", so a size of 1 means no member has been written and no comma is due. Keys
  // go in unescaped, so they must be plain literals without quotes or backslashes.
  void Key(std::string_view key) {
    out_ += out_.size() == 1 ? "\"" : ",\"";
    out_.append(key).append("\":");
  }
  std::string out_ = "{";
  base::Error err_;
};

}  // namespace

base::Result<std::string> NodeStatus::ToJSON() const {
  ObjectWriter w;
  w.Text("buildVersion", BuildVersion);
  w.Integer("buildVersionCode", BuildVersionCode);
  w.Integer("configVersion", ConfigVersion);
  w.Text("os", OS);
  w.Text("arch", Arch);
  w.Text("hostname", Hostname);
  w.Text("hostIP", HostIP);
  w.Float("cpuUsage", CPUUsage);
  w.Integer("cpuLogicalCount", CPULogicalCount);
  w.Integer("cpuPhysicalCount", CPUPhysicalCount);
  w.Float("memoryUsage", MemoryUsage);
  w.Integer("memoryTotal", MemoryTotal);
  w.Float("diskUsage", DiskUsage);
  w.Float("diskMaxUsage", DiskMaxUsage);
  w.Text("diskMaxUsagePartition", DiskMaxUsagePartition);
  w.Integer("diskTotal", DiskTotal);
  w.Integer("diskWritingSpeedMB", DiskWritingSpeedMB);
  w.Integer("updatedAt", UpdatedAt);
  w.Integer("timestamp", Timestamp);
  w.Float("load1m", Load1m);
  w.Float("load5m", Load5m);
  w.Float("load15m", Load15m);
  w.Integer("connectionCount", ConnectionCount);
  w.Text("exePath", ExePath);
  w.Float("apiSuccessPercent", APISuccessPercent);
  w.Float("apiAvgCostSeconds", APIAvgCostSeconds);
  w.Integer("trafficInBytes", TrafficInBytes);
  w.Integer("trafficOutBytes", TrafficOutBytes);
  w.Integer("cacheTotalDiskSize", CacheTotalDiskSize);
  w.Integer("cacheTotalMemorySize", CacheTotalMemorySize);
  w.Text("localFirewallName", LocalFirewallName);
  w.Bool("isActive", IsActive);
  w.Text("error", Error);
  return w.Finish();
}

uint32_t VersionToLong(std::string_view version) {
  std::string text(version);
  // Empty text becomes ".0.0.0" and is refused below for its empty first part.
  switch (std::count(text.begin(), text.end(), '.')) {
    case 0:
      text += ".0.0.0";
      break;
    case 1:
      text += ".0.0";
      break;
    case 2:
      text += ".0";
      break;
    default:
      break;
  }
  uint32_t code = 0;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view part = std::string_view(text).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The three-digit limit also keeps value at 999 or less, so the sum below cannot overflow. "0"
    // passes, "01" does not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return 0;
    uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 255 || ++parts > 4) return 0;
    code = code << 8 | value;
    if (dot == std::string::npos) break;
    // After a trailing dot, as in "1.2.3.", pos equals the length; the next part is then empty and
    // the result is 0.
    pos = dot + 1;
  }
  return parts == 4 ? code : 0;
}

}  // namespace tarsk::nodes

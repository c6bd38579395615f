// The glosses of the driver's Chinese log lines. The markers are the fixed parts of the
// driver's formats, compiled to GBK like the driver's own texts.
#include "tools/poll/log_glossary.h"

#include "hostside/text_encoding.h"

namespace {

// MessageGloss: a line holding every marker (in order) gets the gloss.
struct MessageGloss {
  const char* first;
  const char* second;  // empty: the first marker alone
  const char* gloss;
};

// kMessageGlosses: "未找到" before "找到", which it contains.
const MessageGloss kMessageGlosses[] = {
    {"打开 COM", "成功", "port opened"},
    {"打开 COM", "失败", "the port could not be opened"},
    {"SetCommDcb", "失败", "the line settings could not be applied"},
    {"未找到 ", "", "not found: the device library was not updated"},
    {"找到'", "", "found the device library"},
    {"重新注册'", "", "the device's entry was rewritten"},
    {"增加注册'", "", "the device was added"},
    {"设备库文件无效(不足512字节)", "",
     "not a device library: shorter than 512 bytes; not updated"},
    {"读设备库文件失败", "", "reading the device library failed"},
    {"写设备库文件失败", "", "writing the device library failed"},
    {"关闭设备库文件失败", "", "closing the device library failed"},
};

}  // namespace

const char* LogMessageGloss(const std::string& gbk) {
  for (const MessageGloss& entry : kMessageGlosses) {
    const size_t first = gbk.find(entry.first);
    if (first == std::string::npos) continue;
    if (*entry.second == '\0' || gbk.find(entry.second, first) != std::string::npos)
      return entry.gloss;
  }
  return nullptr;
}

std::string GlossedLogMessage(const std::string& gbk) {
  const char* gloss = LogMessageGloss(gbk);
  const std::string text = hostside::GbkToTerminal(gbk);
  return gloss != nullptr ? text + " (" + gloss + ")" : text;
}

namespace {

// kFound: the start of the line that names the library found, "找到'PATH'".
const char kFound[] = "找到'";

// FoundPath: the path of the line "找到'PATH'", or empty when no line names one.
std::string FoundPath(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t start = line.find(kFound);
    if (start == std::string::npos) continue;
    const size_t from = start + sizeof kFound - 1;
    const size_t end = line.rfind('\'');
    return end != std::string::npos && end >= from ? line.substr(from, end - from) : "";
  }
  return "";
}

}  // namespace

std::string LibraryNotUpdated(const std::vector<std::string>& lines,
                              const std::function<std::string(const std::string&)>& openFailure) {
  const struct {
    const char* marker;
    const char* why;
  } kOutcomes[] = {
      {"增加注册'", ""},
      {"重新注册'", ""},
      {"未找到 ", "the device library was not found"},
      {"设备库文件无效", "the device library is shorter than 512 bytes"},
      {"读设备库文件失败", "the device library could not be read"},
      {"写设备库文件失败", "the device library could not be written"},
  };
  for (const auto& outcome : kOutcomes) {
    for (const std::string& line : lines) {
      if (line.find(outcome.marker) != std::string::npos) return outcome.why;
    }
  }
  const std::string path = FoundPath(lines);
  if (path.empty()) return "the driver logged nothing about the device library";
  const std::string failure = openFailure(path);
  if (failure.empty()) return "the name KT58_2M is taken by another driver's device";
  return "the device library " + hostside::GbkToTerminal(path) + " could not be opened: " + failure;
}

/*
 * Builds a launchd property list as text and stores it in a home directory's LaunchAgents folder.
 * The writer takes the text from the builder and adds folder, file name and modes. Neither talks
 * to launchd, so loading the returned path is left to the caller.
 */
#include "launchd_plist.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace stv::test {

namespace {

// Expects raw text: "R&D" becomes "R&amp;D", and text escaped before would be escaped again.
// Multi-byte UTF-8 characters pass through whole, since they hold no ASCII bytes.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string servicePlist(const std::string& program, const std::string& errorLog, const std::string& label) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key><string>" + xmlEscaped(label) + "</string>\n"
         "\t<key>ProgramArguments</key><array><string>" + xmlEscaped(program) + "</string><string>service</string></array>\n"
         "\t<key>EnvironmentVariables</key><dict><key>STV_SERVICE</key><string>1</string></dict>\n"
         "\t<key>RunAtLoad</key><true/>\n"
         "\t<key>KeepAlive</key><true/>\n"
         "\t<key>ProcessType</key><string>Background</string>\n"
         "\t<key>StandardErrorPath</key><string>" + xmlEscaped(errorLog) + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string writeServicePlist(const std::string& home, const std::string& program, const std::string& errorLog,
                              const std::string& label) {
  std::string folder = home + "/Library/LaunchAgents";
  // An existing folder is no error. The chmod after it sets the mode outright, where creation
  // alone would leave it to the umask.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  std::string path = folder + "/" + label + ".plist";
  writeText(path, servicePlist(program, errorLog, label));
  ::chmod(path.c_str(), 0644);
  return path;
}

}  // namespace stv::test

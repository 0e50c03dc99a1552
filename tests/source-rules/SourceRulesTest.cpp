// Rules of the product's sources that no caller should have to remember,
// checked on the sources themselves: every removal, rename, write and folder
// creation of the install pipeline, the data center, the controller, the
// chunk engine, NRQComm, the updater and the uninstaller goes through the
// rooted folder layer (nrplatform/RootedFolder.h), every program they start
// has its reason (one that writes files is given a staging folder of the
// layer, nrplatform/StagingFolder.h, and nothing else), every JSON parse of
// the product through the one bounded parse (nrplatform/BoundedJson.h),
// every shortcut through the writer that keeps a user's file of its name
// (nrplatform/ShellLink.h, writeOwnShellLink), every length a key-value
// store file is given through its file layer
// (MemoryFile::truncate in nrcore/Core/MappedFile.h), every reply, server
// field and host's game id a log line holds through Log::Outside (escaped
// to one line and bounded), and every count of cores that work is shared
// over by one (nrplatform/Cores.h), every whole file written into place
// through the one durable replace (nrplatform/Durable.h), every start
// as root through the elevation, with its fresh environment
// (nrplatform/ProcessStart.h), and every include of the launcher core
// from a room to the rooms below it (its README.md).
// A finding names the file and the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = NR_SOURCE_DIR;

// A file (path below the source folder) that may hold calls of the rule,
// with the reason. `line` (when not empty) narrows it to lines holding
// that text.
struct Allowance {
  std::string file;
  std::string line;
  std::string reason;
};

struct Finding {
  std::string file;
  int line = 0;
  std::string text;
};

// The code of each line with comments and the insides of string and
// character literals blanked (quotes kept), so that neither counts.
std::vector<std::string> codeLines(const std::string& text) {
  std::vector<std::string> lines(1);
  enum { Code, LineComment, BlockComment, String, Char, Raw } state = Code;
  std::string rawEnd;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n') {
      lines.emplace_back();
      if (state == LineComment) state = Code;
      continue;
    }
    std::string& out = lines.back();
    switch (state) {
      case Code:
        if (c == '/' && next == '/') {
          state = LineComment;
        } else if (c == '/' && next == '*') {
          state = BlockComment;
          ++i;
        } else if (c == 'R' && next == '"' && (out.empty() || !(std::isalnum(static_cast<unsigned char>(out.back())) || out.back() == '_'))) {
          const std::size_t open = text.find('(', i + 2);
          if (open == std::string::npos) break;
          rawEnd = ")" + text.substr(i + 2, open - i - 2) + "\"";
          out += "R\"";
          i = open;
          state = Raw;
        } else if (c == '"') {
          out += c;
          state = String;
        } else if (c == '\'' && !(out.size() && std::isxdigit(static_cast<unsigned char>(out.back())))) {
          out += c;
          state = Char;
        } else {
          out += c;
        }
        break;
      case LineComment: break;
      case BlockComment:
        if (c == '*' && next == '/') {
          state = Code;
          ++i;
        }
        break;
      case String:
      case Char:
        if (c == '\\') {
          ++i;
        } else if (c == (state == String ? '"' : '\'')) {
          out += c;
          state = Code;
        }
        break;
      case Raw:
        if (text.compare(i, rawEnd.size(), rawEnd) == 0) {
          out += '"';
          for (std::size_t k = 0; k + 1 < rawEnd.size(); ++k)
            if (text[i + k] == '\n') lines.emplace_back();
          i += rawEnd.size() - 1;
          state = Code;
        }
        break;
    }
  }
  return lines;
}

bool sourceFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

std::string belowSource(const fs::path& p) { return p.lexically_relative(kSourceDir).generic_string(); }

// The source files below the folders (paths below the source folder).
std::vector<fs::path> sourcesBelow(const std::vector<std::string>& folders) {
  std::vector<fs::path> files;
  for (const std::string& folder : folders) {
    const fs::path at = kSourceDir / folder;
    if (fs::is_regular_file(at)) {
      files.push_back(at);
      continue;
    }
    if (!fs::is_directory(at)) continue;
    for (const auto& e : fs::recursive_directory_iterator(at))
      if (e.is_regular_file() && sourceFile(e.path())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// A rule: its pattern on the code of a line, an optional one on the raw
// line (for what lives in a string, as a mode of fopen), and words one of
// which a line must hold to be looked at (the patterns are slow).
struct Rule {
  std::regex code;
  std::regex raw;
  bool hasRaw = false;
  std::vector<std::string> hints;
};

std::vector<Finding> scan(const std::vector<fs::path>& files, const Rule& rule) {
  std::vector<Finding> found;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> code = codeLines(text.str());
    std::vector<std::string> raw;
    std::stringstream rawIn(text.str());
    for (std::string l; std::getline(rawIn, l);) raw.push_back(l);
    for (std::size_t n = 0; n < code.size(); ++n) {
      const std::string& line = n < raw.size() ? raw[n] : code[n];
      if (std::none_of(rule.hints.begin(), rule.hints.end(),
                       [&](const std::string& h) { return line.find(h) != std::string::npos; }))
        continue;
      if (std::regex_search(code[n], rule.code) || (rule.hasRaw && std::regex_search(line, rule.raw) &&
                                                    std::regex_search(code[n], std::regex(R"(\bfopen\s*\()"))))
        found.push_back({belowSource(file), int(n) + 1, line});
    }
  }
  return found;
}

const Allowance* allowanceFor(const Finding& f, const std::vector<Allowance>& list) {
  for (const Allowance& a : list)
    if (a.file == f.file && (a.line.empty() || f.text.find(a.line) != std::string::npos)) return &a;
  return nullptr;
}

// Fails for every finding no list allows, and for every allowance that
// allows nothing any more (the list is then to be shortened).
void check(const char* rule, const std::vector<Finding>& found, const std::vector<std::vector<Allowance>*>& lists) {
  std::set<const Allowance*> used;
  for (const Finding& f : found) {
    const Allowance* a = nullptr;
    for (const auto* list : lists)
      if (!a) a = allowanceFor(f, *list);
    if (a) {
      used.insert(a);
      continue;
    }
    ADD_FAILURE() << f.file << ":" << f.line << ": " << rule << ": " << f.text;
  }
  for (const auto* list : lists)
    for (const Allowance& a : *list)
      if (!used.count(&a))
        ADD_FAILURE() << a.file << (a.line.empty() ? "" : " (\"" + a.line + "\")")
                      << ": listed for " << rule << " but holds no such call: take it off the list";
}

// ---- files: removals, renames, writes and folder creation ----

// Where the game's files are worked on.
const std::vector<std::string> kFileScope = {
    "src/app/plugins/GameLauncher/LauncherCore",
    "external/lattix/src",
    "external/NRQComm/src",
    "src/app/plugins/Updater",
    "external/uninstall",
};

// The calls that remove, rename or write files or make folders.
const std::regex kFileCall(
    R"((\bfs|std::filesystem|\bfilesystem)::(remove|remove_all|rename|create_directory|create_directories|copy|copy_file|permissions|resize_file|create_symlink|create_directory_symlink|create_hard_link)\s*\()"
    R"(|\bstd::rename\s*\(|\bQFile::(remove|rename|copy|link|setPermissions|resize)\s*\()"
    R"(|\.(remove|rmdir)\s*\(\s*\))"
    R"(|\.(removeRecursively|rmdir|rmpath|mkdir|mkpath|setPermissions|link)\s*\()"
    // A rename of Qt's (one or two names); the layer's takes a third, `replace`.
    R"(|\.rename\s*\((?![^;]*,\s*(true|false)\s*\)))"
    R"(|\bQDir\s*\([^;]*\)\s*\.remove\s*\()"
    R"(|(^|[^\w.>:])(::)?(unlink|unlinkat|rmdir|rename|renameat|renameat2|mkdir|mkdirat|creat|truncate|ftruncate|symlink|symlinkat|link|linkat|chmod|fchmod|fchmodat|remove)\s*\()"
    R"(|(^|[^\w.>:])(::)?(open|open64|openat)\s*\([^;]*\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b)"
    R"(|\bQIODevice::(WriteOnly|ReadWrite|Append|Truncate)\b|\bQFile::(WriteOnly|ReadWrite|Append|Truncate)\b)"
    R"(|\bQSaveFile\b|\bstd::(ofstream|fstream)\b|\bofstream\b)"
    // An INI file's write to the path it was bound to.
    R"(|(\.|->)write\s*\(\s*\))");

const Rule kFileRule{
    kFileCall,
    // fopen for writing: its mode holds "w", "a" or "+".
    std::regex(R"(\bfopen\s*\([^;]*"[^"]*[wa+][^"]*")"),
    true,
    {"remove", "rename", "mkdir", "mkpath", "rmdir", "rmpath", "unlink", "link", "creat", "truncate", "chmod",
     "ermissions", "WriteOnly", "ReadWrite", "Append", "Truncate", "SaveFile", "fstream", "O_", "fopen", "copy",
     "resize_file", "symlink", "create_director", "write"}};

// Places that work outside a game's folder, each with its reason.
std::vector<Allowance> kOutsideGameFolders = {
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "patchDir",
     "the Windows update's download, in the launcher's cache"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "QIODevice::ReadWrite",
     "the pipes of a program it starts, not a file"},
    {"src/app/plugins/GameLauncher/LauncherCore/Setup/PackageCommit.cpp", "QIODevice::ReadWrite",
     "the pipes of a program it starts, not a file"},
    {"external/lattix/src/Build.cpp", "", "the packing tool's output folder, never a game's"},
    {"external/lattix/src/KeptForm.cpp", "", "what a job keeps of its manifest and state: unnamed files in the temp folder"},
};

TEST(SourceRules, FileWorkGoesThroughTheRootedLayer) {
  const std::vector<Finding> found = scan(sourcesBelow(kFileScope), kFileRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  check("a removal, rename, write or folder creation outside the rooted folder layer", found,
        {&kOutsideGameFolders});
}

// ---- programs we start: a folder to write in is only a staging folder ----

// Where programs are started for a game's files.
const std::vector<std::string> kProgramScope = {
    "src/app/plugins/GameLauncher/LauncherCore",
    "external/NRQComm/src",
    "src/app/plugins/Updater",
};

// Starts of a program other than a QProcess's own (whose names are found
// from their declarations).
const std::regex kProgramCall(
    R"(\bstartDetached\s*\(|\bQProcess::execute\s*\(|\bposix_spawnp?\s*\(|(^|[^\w.>:])(::)?exec[lv]p?e?\s*\()"
    R"(|\bCreateProcess\w*\s*\(|\bShellExecute\w*\s*\(|(^|[^\w.>:])((std)?::)?(system|popen)\s*\()");
// A process object's name (QProcess, or the common library's Process) in
// its declaration ("QProcess p;", "QProcess* x = nullptr;") or where it is
// made ("x = new QProcess").
const std::regex kProcessName(
    R"(\b(?:QProcess|Process)\s*[*&]?\s*(\w+)\s*[;=(){,]|(\w+)\s*=\s*new\s+(?:QProcess|\w*::Process)\b)");

std::vector<Finding> programStarts(const std::vector<fs::path>& files) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> code;
  std::set<std::string> names;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    code.emplace_back(file, codeLines(text.str()));
    for (const std::string& line : code.back().second)
      for (std::sregex_iterator it(line.begin(), line.end(), kProcessName), end; it != end; ++it)
        names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  std::string alternatives;
  for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : "|") + n;
  const std::regex started(R"(\b()" + (alternatives.empty() ? std::string("$^") : alternatives) +
                           R"()\s*(\.|->)\s*start\s*\()");
  std::vector<Finding> found;
  for (const auto& [file, lines] : code) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> raw;
    for (std::string l; std::getline(in, l);) raw.push_back(l);
    for (std::size_t n = 0; n < lines.size(); ++n)
      if (std::regex_search(lines[n], started) || std::regex_search(lines[n], kProgramCall))
        found.push_back({belowSource(file), int(n) + 1, n < raw.size() ? raw[n] : lines[n]});
  }
  return found;
}

// Every program started there, each with its reason. One that writes files
// (7-Zip, the patch tool) is given a staging folder of the layer
// (nrplatform/StagingFolder.h) and nothing else: its start line names it.
std::vector<Allowance> kProgramStarts = {
    {"external/NRQComm/src/Process7zWorker.cpp", "stagingPath",
     "7-Zip unpacks into the StagingFolder it was given, never a game's folder"},
    {"external/NRQComm/src/Process7zWorker.cpp", "p.start(program, args)",
     "7-Zip lists an archive: it writes nothing"},
    {"src/app/plugins/GameLauncher/LauncherCore/Setup/FileDiffWorker.cpp", "stagingArgs",
     "the patch tool works below the StagingFolder it was given (--root)"},
    {"src/app/plugins/GameLauncher/LauncherCore/Setup/PackageCommit.cpp", "shell->start",
     "a plug-in's own set-up program, run from its folder once its files are in place"},
    {"external/NRQComm/src/ProcessOperator.cpp", "p.start(taskkill",
     "ends a process by its id; names no folder"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "shutdown.start",
     "the restart the Windows update asks for"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "ProgramPath(\"wmic\")",
     "lists the installed Windows updates; names no folder"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "ProgramPath(\"wusa\")",
     "installs a checked Windows update from the launcher's cache"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "startDetached",
     "the game itself: running it is the job"},
    {"src/app/plugins/Updater/Updater/Application.cpp", "startDetached", "the launcher, after its update"},
};

TEST(SourceRules, ProgramsWeStartWriteOnlyIntoAStagingFolder) {
  const std::vector<Finding> found = programStarts(sourcesBelow(kProgramScope));
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  check("a program started without a reason (one given a folder to write in takes a StagingFolder)", found,
        {&kProgramStarts});
}

// ---- a root's own folder: worked in only through a job's hold ----

// The calls that open the platform's own folder of a root, make a staging
// folder, a ledger or a lock there, or resume its switch; and those that
// list its entries for a removal or remove a game's folder or entries,
// which would take the own folder with them.
const std::regex kOwnFolderCall(
    R"(\bPackageFolder::Open\s*\(|\bStagingFolder::make(Named)?\s*\(|\bStagingLedger::create\s*\()"
    R"(|\bFolderLock::take\s*\(|\bOwnFolder::Take(Alone)?\s*\(|\bPackageStage::Open\s*\(|\bResumeSwitch(In)?\s*\()"
    R"(|\b(GameEntries|RemoveOwnFolder|RemoveTree|RemoveTreeBelow|RemoveEntriesAndEmptyFolders)\s*\()"
    R"(|\bRemoveFilesAndEmptyFolders\s*\()");

const Rule kOwnFolderRule{kOwnFolderCall, std::regex(), false,
                          {"Open", "make", "create", "take", "Take", "ResumeSwitch", "Remove", "Entries"}};

std::vector<Allowance> kOwnFolderDoors = {
    {"src/app/plugins/GameLauncher/LauncherCore/Files/OwnFolder.cpp", "",
     "the job's hold: its lock, its ledger, and alone on the root the resume and the sweep"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/PackageFolder.h", "", "the folder's own declarations"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/PackageFolder.cpp", "",
     "the folder's opening, and a resume that takes the lock alone first"},
    {"src/app/plugins/GameLauncher/LauncherCore/Setup/PackageStage.cpp", "",
     "a stage opened through a hold, or a hold of its own"},
    {"src/app/plugins/GameLauncher/LauncherCore/Setup/JobStage.cpp", "", "a job's holds and the stages opened in them"},
    {"src/app/plugins/GameLauncher/LauncherCore/DataCenter/GameEntries.cpp", "",
     "the uninstall's lists (the own folder's entries only under a hold taken alone)"},
    {"src/app/plugins/GameLauncher/LauncherCore/DataCenter/GameEntries.h", "", "the uninstall's lists' declarations"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/FileRemoval.cpp", "", "the removal of files' own definitions"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/FileRemoval.h", "", "the removal of files' own declarations"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/OwnFolderRemoval.cpp", "",
     "the own folder's removal, only under a hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/OwnFolderRemoval.h", "", "the own folder's removal's declarations"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/GameFolders.cpp", "", "the removals' own definitions"},
    {"src/app/plugins/GameLauncher/LauncherCore/Files/GameFolders.h", "", "the removals' own declarations"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "OwnFolder::TakeAlone",
     "the uninstall holds the root's lock alone, or refuses"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "GameEntries(dc, *alone)",
     "the uninstall, under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp",
     "RemoveEntriesAndEmptyFolders(folder, entries", "the uninstall, under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp",
     "RemoveEntriesAndEmptyFolders(folder, QStringList()", "the uninstall, under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "RemoveOwnFolder(*alone",
     "the uninstall, under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp",
     "ResumeSwitchIn(alone->Target(), alone->Own())", "the uninstall ends a cut-off switch under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/DataCenter/DataCenterStatus.cpp", "PackageFolder::ResumeSwitch(",
     "the status ends a cut-off switch by the resume that takes the lock alone first"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "RemoveTree(folder, &links)",
     "the uninstall, under its hold taken alone"},
    {"src/app/plugins/GameLauncher/LauncherCore/Control/LauncherControllerGame.cpp", "RemoveTreeBelow(root, name)",
     "the game's cache folder below its folder, never the own folder (refused by name)"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "StagingFolder::make",
     "the Windows update's patch folder in the launcher's cache, no root's own folder"},
};

TEST(SourceRules, WorkInARootsOwnFolderGoesThroughAJobsHold) {
  const std::vector<Finding> found = scan(sourcesBelow({"src/app/plugins/GameLauncher/LauncherCore"}), kOwnFolderRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  check("work in a root's own folder around the job's hold (JobStage::Hold: a sweep of another job would take it; "
        "a removal: OwnFolder::TakeAlone)",
        found, {&kOwnFolderDoors});
}

// ---- JSON: one bounded parse ----

// Every folder of the product (tests and benchmarks are not).
const std::vector<std::string> kProductFolders = {
    "src", "platform", "external", "hosts", "installer", "bootstrap", "nrcore", "uikit", "devicefp", "tools",
};

const std::regex kJsonParse(
    R"(json::(parse|accept|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*[(<])"
    R"(|\bQJsonDocument::(fromJson|fromBinaryData|fromRawData)\s*\()"
    R"(|\bQCborValue::fromCbor\s*\()");

const Rule kJsonRule{kJsonParse, std::regex(), false, {"parse", "accept", "from", "sax"}};

std::vector<Allowance> kJsonParsers = {
    {"platform/include/nrplatform/BoundedJson.h", "", "the one bounded parse"},
    {"platform/include/nrplatform/BoundedJsonQt.h", "", "the same bounds for Qt's JSON documents"},
};

TEST(SourceRules, JsonIsParsedOnlyThroughTheBoundedParse) {
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kJsonRule);
  std::vector<Allowance> none;
  check("a JSON parse outside nrplatform/BoundedJson.h (use nr::platform::parseJsonBounded, "
        "parseQJsonBounded or Nerith::Common::Json::parseBounded)",
        found, {&kJsonParsers, &none});
}

// ---- stored and outside JSON: read by type ----

// A defaulted read of a JSON field (nlohmann's value(key, default), which
// throws when the field holds another type): a document of ours or from
// outside is read through nr::platform::JsonFields, whose wrong type marks
// it damaged.
const std::regex kDefaultedJsonRead(R"((\.|->)value\s*\(\s*""\s*,)");

const Rule kDefaultedJsonRule{kDefaultedJsonRead, std::regex(), false, {"value"}};

TEST(SourceRules, DefaultedJsonReadsAreFound) {
  const std::vector<std::string> code = codeLines(
      "j.value(\"format\", std::string());\np->value(\"n\", 0);\no.value(\"k\").toString();\n"
      "fields.text(\"format\");\n// j.value(\"x\", 1)\n");
  std::vector<bool> hits;
  for (const std::string& line : code) hits.push_back(std::regex_search(line, kDefaultedJsonRead));
  EXPECT_EQ(hits, (std::vector<bool>{true, true, false, false, false, false}));
}

TEST(SourceRules, JsonDocumentsAreReadByType) {
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kDefaultedJsonRule);
  std::vector<Allowance> none;
  check("a defaulted value(key, default) read of a JSON document (read it through nr::platform::JsonFields: a "
        "field of another type makes the document damaged, never an exception)",
        found, {&none});
}

// ---- shortcuts: written only where nothing is or over our own ----

// A shortcut written (or, as the shell's QFile::link would, a link made)
// other than through writeOwnShellLink, which never replaces a user's file.
const std::regex kShortcutWrite(R"(\bwriteShellLink\s*\(|\bQFile::link\s*\()");

const Rule kShortcutRule{kShortcutWrite, std::regex(), false, {"writeShellLink", "link"}};

std::vector<Allowance> kShortcutWriters = {
    {"platform/include/nrplatform/ShellLink.h", "", "the link file's writer and the one door around it"},
    {"platform/src/ShellLink.cpp", "", "the link file's writer and the one door around it"},
};

TEST(SourceRules, ShortcutsAreWrittenOnlyWhereNothingIsOrOverOurOwn) {
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kShortcutRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  check("a shortcut written around nr::platform::writeOwnShellLink (it would replace a user's file)", found,
        {&kShortcutWriters});
}

// ---- whole files: put into place only durably ----

// A file opened for writing (or a QSaveFile, which renames without syncing
// the folder).
const std::regex kWriteOpen(
    R"(\bO_(WRONLY|RDWR|CREAT)\b|\bQ(IODevice|File)::(WriteOnly|ReadWrite|Truncate)\b|\b(std::)?(ofstream|fstream)\b)"
    R"(|\bQSaveFile\b|\bfopen\s*\()");

// A rename, of the system, the standard library, Qt or the rooted layer.
const std::regex kRenameCall(
    R"((^|[^\w.>:])(::)?(rename|renameat|renameat2)\s*\(|\bstd::rename\s*\(|(\bfs|filesystem)::rename\s*\()"
    R"(|\bQFile::rename\s*\(|(\.|->)(rename|renameTo)\s*\(|\bQSaveFile\b)");

const Rule kRenameRule{kRenameCall, std::regex(), false, {"rename", "renameTo", "QSaveFile"}};

// The files that write a file and rename one.
std::vector<Finding> renamesInWriters(const std::vector<fs::path>& files) {
  std::vector<fs::path> writers;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& line : codeLines(text.str()))
      if (std::regex_search(line, kWriteOpen)) {
        writers.push_back(file);
        break;
      }
  }
  return scan(writers, kRenameRule);
}

// Renames in files that write files, each with its reason: none puts a
// file it wrote into place.
std::vector<Allowance> kRenamesNotOfWrittenFiles = {
    {"platform/src/Durable.cpp", "", "the one durable replace: synced, renamed, its folder synced"},
    {"src/app/plugins/GameLauncher/LauncherCore/Manager/WindowsPatchManager.cpp", "renameTo",
     "moves the unpacked system update into its cache folder; it writes only a program's pipes"},
    {"platform/src/FileMove.cpp", "", "moves an existing file; a copy across file systems is synced before its rename"},
    {"platform/src/StagingFolder.cpp", "", "moves of staged entries, made durable in bulk before their record"},
    {"external/lattix/src/Blobs.cpp", "", "a staged chunk file, made durable in bulk before the switch record"},
    {"src/common/Common/src/HttpClient.cpp", "", "a download synced, then moved to its name, the folder synced"},
    {"external/NRQComm/src/DownloadController.cpp", "", "a download synced, then moved to its name, the folder synced"},
    {"external/hpatchz/src/HPatch.cpp", "", "the patch tool's output in a staging folder, made durable in bulk before the switch record"},
    {"nrcore/Core/MappedFile_posix.cpp", "", "the store's own files, synced by the store"},
    {"tools/nr-appconf/main.cpp", "", "a tool's output"},
    {"tools/nr-pack/main.cpp", "", "the packing tool's output folder"},
};

TEST(SourceRules, WrittenFilesArePutIntoPlaceOnlyDurably) {
  for (const char* call : {"::rename(tmp.c_str(), p.c_str())", "renameat(d, a, d, b)", "dir.rename(tmp, name, true)",
                           "from.renameTo(a, to, b, false)", "QFile::rename(a, b)", "QSaveFile f(p);", "fs::rename(a, b)"})
    EXPECT_TRUE(std::regex_search(std::string(call), kRenameCall)) << call;
  for (const char* call : {"replaceDurably(dir, leaf, data, 0644)", "root.writeFile(n, d)", "renamed = true;"})
    EXPECT_FALSE(std::regex_search(std::string(call), kRenameCall)) << call;
  const std::vector<Finding> found = renamesInWriters(sourcesBelow(kProductFolders));
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  check("a written file renamed into place around nr::platform::replaceDurably (nrplatform/Durable.h: it syncs the "
        "file before the rename and the folder after)",
        found, {&kRenamesNotOfWrittenFiles});
}

// ---- the key-value store: file lengths set in one place ----

// The store engine, the tool that opens stores and the handle of NRCommon.
const std::vector<std::string> kStoreScope = {"nrcore", "tools/nr-kvtool", "src/common/Common/src/KVStore.cpp"};

const std::regex kLengthCall(
    R"((^|[^\w.>])(::)?(ftruncate|ftruncate64|truncate|truncate64|fallocate|posix_fallocate)\s*\()"
    R"(|\bresize_file\s*\()");

const Rule kLengthRule{kLengthCall, std::regex(), false, {"truncate", "fallocate", "resize_file"}};

std::vector<Allowance> kStoreLengthSetters = {
    {"nrcore/Core/MappedFile_posix.cpp", "",
     "MemoryFile::truncate, which rounds to whole pages and refuses a size no file can hold, and the copy helpers"},
    {"nrcore/Core/MappedFile.h", "", "the file layer's declarations"},
};

TEST(SourceRules, StoreFileLengthsAreSetOnlyByTheMappedFileLayer) {
  const std::vector<Finding> found = scan(sourcesBelow(kStoreScope), kLengthRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  std::vector<Allowance> none;
  check("a store file's length set outside the file layer (use MemoryFile::truncate)", found,
        {&kStoreLengthSetters, &none});
}

// ---- logs: outside text escaped and bounded ----

// Where a log line starts: the logger's macros and a Logger's Stream().
const std::regex kLogStart(
    R"(\bNR_LOG_(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\b|\bNR_LOG(_AT)?\s*\(|\bNR_KLOG\s*\(|\.Stream\s*\(\s*\))");

// An operand that holds outside text: a reply or its body, a server's
// message or field, a host's game id, a dump of JSON.
const std::regex kOutsideOperand(
    R"(\b(m_)?(body|replyBody|reply|response|payload|msg|message|errMsg|errorMsg|errorMessage|error_msg|loadMessage)"
    R"(|json|gameSlug|slug|gameShortcutName|shortcutName|waiting|url|preDownloadVersion|fileName|remoteName|filePath|version|latestVersion|pkgManifest)\b(?!\s*\())"
    // A host's argument or list as a whole.
    R"(|\bparams\.toStdString\s*\(|\bgames\.join\s*\()"
    R"(|\.(toJson|dump|sdump|readAll|errorString|GetErrorString)\s*\(|\bModelJson::Text\s*\(|\bIndented\s*\()");

// The calls that escape a text to one line and bound it.
const std::regex kEscapeCall(R"(^(\w+::)*(Outside|EscapeOutside|CutOutside|FormatGameTag|MakeLogTag)\s*\()");

// Whether the operand is one escaping call as a whole.
bool escaped(const std::string& operand) {
  const std::size_t from = operand.find_first_not_of(" \t\n");
  if (from == std::string::npos) return false;
  const std::string text = operand.substr(from);
  std::smatch m;
  if (!std::regex_search(text, m, kEscapeCall)) return false;
  int depth = 0;
  for (std::size_t i = std::size_t(m.length(0)) - 1; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return text.find_first_not_of(" \t\n", i + 1) == std::string::npos;
  }
  return false;
}

// The operands (after each `<<`) of every log line of a file's code, each
// with the line it starts on; the logger's own macros are not lines.
std::vector<Finding> logOperands(const std::vector<std::string>& code) {
  std::string all;
  std::vector<std::size_t> lineAt;  // offset in `all` of each line
  std::vector<bool> macro(code.size(), false);
  for (std::size_t n = 0; n < code.size(); ++n) {
    const std::size_t first = code[n].find_first_not_of(" \t");
    const bool continued = n > 0 && macro[n - 1] && !code[n - 1].empty() && code[n - 1].back() == '\\';
    macro[n] = continued || (first != std::string::npos && code[n][first] == '#');
    lineAt.push_back(all.size());
    all += code[n];
    all += '\n';
  }
  const auto lineOf = [&](std::size_t at) {
    return int(std::upper_bound(lineAt.begin(), lineAt.end(), at) - lineAt.begin());
  };
  std::vector<Finding> operands;
  for (std::size_t n = 0; n < code.size(); ++n) {
    const std::string& line = code[n];
    if (macro[n] || (line.find("NR_LOG") == std::string::npos && line.find("NR_KLOG") == std::string::npos &&
                     line.find("Stream") == std::string::npos))
      continue;
    for (std::sregex_iterator it(line.begin(), line.end(), kLogStart), end; it != end; ++it) {
      // The statement runs to its `;` (or to the end of what holds it);
      // a macro's arguments come first.
      int depth = it->str().back() == '(' ? 1 : 0;
      std::size_t i = lineAt[n] + std::size_t(it->position(0) + it->length(0));
      std::size_t start = std::string::npos;
      std::string operand;
      const auto keep = [&]() {
        while (!operand.empty() && operand.back() == ' ') operand.pop_back();
        if (start != std::string::npos) operands.push_back({"", lineOf(start), operand});
        operand.clear();
        start = std::string::npos;
      };
      bool inOperand = false;
      for (; i < all.size(); ++i) {
        const char c = all[i];
        if (depth == 0 && (c == ';' || c == ')' || c == '}' || c == ']')) break;
        if (depth == 0 && c == '<' && i + 1 < all.size() && all[i + 1] == '<') {
          keep();
          inOperand = true;
          ++i;
          continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (!inOperand) continue;
        if (start == std::string::npos && c != ' ' && c != '\n' && c != '\t') start = i;
        // Spaces and line breaks as one space.
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (start != std::string::npos && !(space && operand.back() == ' ')) operand += space ? ' ' : c;
      }
      keep();
    }
  }
  return operands;
}

// The log operands of the files that hold outside text not escaped.
std::vector<Finding> unescapedInLogs(const std::vector<fs::path>& files) {
  std::vector<Finding> found;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (Finding f : logOperands(codeLines(text.str()))) {
      if (!std::regex_search(f.text, kOutsideOperand) || escaped(f.text)) continue;
      f.file = belowSource(file);
      found.push_back(f);
    }
  }
  return found;
}

// Operands (their text) that only look like outside text, each with its
// reason.
std::vector<Allowance> kLoggedWhole = {
    {"src/common/Common/src/DeviceInfo.cpp", "errorMessage", "the code's own words"},
    {"src/base/Base/src/DeviceManager.cpp", "m_errMsg", "the device id reader's own words"},
    {"hosts/QLT/src/QltHost.cpp", "eventText(payload)", "an event's JSON, compacted to one line and escaped there"},
};

TEST(SourceRules, OutsideTextReachesALogOnlyEscapedAndBounded) {
  const std::vector<Finding> found = unescapedInLogs(sourcesBelow(kProductFolders));
  check("outside text logged as it came (wrap it in Nerith::Common::Log::Outside)", found, {&kLoggedWhole});
}

// ---- cores: one count ----

const std::regex kCoresCall(R"(\bhardware_concurrency\s*\(|\bsched_getaffinity\s*\(|\bGetProcessAffinityMask\s*\()");

const Rule kCoresRule{kCoresCall, std::regex(), false, {"hardware_concurrency", "sched_getaffinity", "AffinityMask"}};

std::vector<Allowance> kCoreCounters = {
    {"platform/include/nrplatform/Cores.h", "", "the one count of the cores a thread may run on"},
};

TEST(SourceRules, CoresAreCountedOnlyByTheOneCount) {
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kCoresRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  std::vector<Allowance> none;
  check("a count of cores outside nrplatform/Cores.h (use nr::platform::usableCores: a pinned process "
        "runs on its own cores, not the machine's)",
        found, {&kCoreCounters, &none});
}

// ---- an administrator's run: started only by the elevation ----

// A program runs as root only as what an accepted elevation prompt starts
// (nrplatform/ProcessStart.h), with the fresh environment the elevation
// makes: nothing of the caller's environment (its loader's, Qt's and trace
// variables, its platform root) reaches it.
const std::regex kAsRootStart(R"(\basRoot\s*=[^=]|\bset(res|re|e)?[ug]id\s*\()");

const Rule kAsRootRule{kAsRootStart, std::regex(), false, {"asRoot", "setuid", "setgid", "setres", "setre", "sete"}};

std::vector<Allowance> kAsRootStarts = {
    {"platform/src/ProcessStart.cpp", "options.asRoot =", "the elevation, which gives its program a fresh environment"},
    {"platform/src/ChildProcess.cpp", "setresuid(0, 0, 0)", "the start as root the elevation asks for"},
    {"platform/include/nrplatform/ChildProcess.h", "bool asRoot = false;", "the option's declaration, off"},
};

TEST(SourceRules, ProgramsRunAsRootOnlyAsTheElevationStartsThem) {
  EXPECT_TRUE(std::regex_search(std::string("options.asRoot = true;"), kAsRootStart));
  EXPECT_TRUE(std::regex_search(std::string("if (::setuid(0) != 0)"), kAsRootStart));
  EXPECT_FALSE(std::regex_search(std::string("if (options.asRoot == false)"), kAsRootStart));
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kAsRootRule);
  check("a start as root around the elevation (nrplatform/ProcessStart.h: its program gets a fresh environment, "
        "never the caller's)",
        found, {&kAsRootStarts});
}

// ---- what the shared libraries export ----

// The libraries are built with hidden visibility, but gcc exports a std
// template's vtable and type info whose arguments name only a function type
// (its parameter types do not hide it): the control block of a shared_ptr
// of a std::function of ours, from every library that makes one. Such a
// value goes into a type of the file's own first (Durable.cpp's Observer).
// The function types: std::function and nrplatform's names for one.
std::regex sharedFunctionRule(const std::vector<fs::path>& files) {
  std::string aliases = "std::function<";
  const std::regex alias(R"(\busing\s+(\w+)\s*=\s*std::function<)");
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (std::sregex_iterator it(all.begin(), all.end(), alias), end; it != end; ++it) aliases += "|" + (*it)[1].str() + "\\b";
  }
  return std::regex(R"(\b(make_shared|allocate_shared|shared_ptr)\s*<\s*(const\s+)?(\w+::)*()" + aliases + ")");
}

TEST(SourceRules, NoSharedPointerHoldsABareFunctionOfOurs) {
  const std::vector<fs::path> files = sourcesBelow(kProductFolders);
  const std::regex rule = sharedFunctionRule(sourcesBelow({"platform/include"}));
  for (const char* bad : {"std::make_shared<DurableObserver>(f)", "std::shared_ptr<std::function<void()>> p;",
                          "std::make_shared<const nr::platform::DurableFill>(f)"})
    EXPECT_TRUE(std::regex_search(std::string(bad), rule)) << bad;
  for (const char* good : {"std::make_shared<Observer>(Observer{f})", "std::shared_ptr<DurableObserverBox> p;",
                           "std::function<void()> f;"})
    EXPECT_FALSE(std::regex_search(std::string(good), rule)) << good;
  const Rule scanRule{rule, std::regex(), false, {"shared"}};
  std::vector<Allowance> none;
  check("a shared_ptr of a bare std::function (gcc exports its control block from the shared libraries: "
        "hold the function in a struct of the file's own)",
        scan(files, scanRule), {&none});
}

// ---- a volume's write-back errors reach the job ----

// The system tells a write-back error of a file system once per open
// descriptor: a syncfs around the platform's own (Durable.cpp, whose
// flush ahead and sync of a folder keep what they met, WriteBackError)
// could take the error a job's sync is to fail with.
const std::regex kSyncfsCall(R"((^|[^\w.>:])(::)?syncfs\s*\()");

const Rule kSyncfsRule{kSyncfsCall, std::regex(), false, {"syncfs"}};

TEST(SourceRules, AVolumeIsSyncedOnlyThroughTheDurableDoor) {
  EXPECT_TRUE(std::regex_search(std::string("  if (::syncfs(fd) != 0) return errno;"), kSyncfsCall));
  EXPECT_FALSE(std::regex_search(std::string("  return root.syncVolume();"), kSyncfsCall));
  const std::vector<Finding> found = scan(sourcesBelow(kProductFolders), kSyncfsRule);
  EXPECT_FALSE(found.empty()) << "the pattern finds nothing: the scan is broken";
  std::vector<Allowance> door = {
      {"platform/src/Durable.cpp", "", "the one sync of a volume, which keeps the errors its flushes and syncs met"}};
  check("a syncfs around nrplatform/Durable.h (syncVolume, flushVolumeAhead: a write-back error it took would "
        "not reach the job)",
        found, {&door});
}

// ---- the chunk engine: its tables in its own room ----

// std::stable_sort takes its buffer from malloc's heap: a large one stays
// there once the sort is over (and raises malloc's bounds), a game's worth of
// memory per file held by the engine after the task. The engine sorts
// stably with its own (Memory.h stableSort, room from the system, given back).
const std::regex kStableSortCall(R"(\bstable_sort\s*\()");

const Rule kStableSortRule{kStableSortCall, std::regex(), false, {"stable_sort"}};

TEST(SourceRules, TheChunkEngineSortsStablyInItsOwnRoom) {
  EXPECT_TRUE(std::regex_search(std::string("std::stable_sort(v.begin(), v.end(), less);"), kStableSortCall));
  EXPECT_FALSE(std::regex_search(std::string("stableSort(items, less);"), kStableSortCall));
  const std::vector<Finding> found = scan(sourcesBelow({"external/lattix/src"}), kStableSortRule);
  std::vector<Allowance> none;
  check("std::stable_sort in the chunk engine (its buffer stays in malloc's heap: use stableSort of Memory.h)", found,
        {&none});
}

// The chunk engine opens a file of its folders for writing only through
// openOwnFile (Files.h), which refuses a file with another name elsewhere.
const std::regex kEngineWriteOpen(R"(\.openFile\s*\([^;]*\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b)");

const Rule kEngineWriteOpenRule{kEngineWriteOpen, std::regex(), false, {"openFile"}};

TEST(SourceRules, TheChunkEngineOpensFilesForWritingOnlyAsItsOwn) {
  EXPECT_TRUE(std::regex_search(std::string("if (dir.openFile(name, O_WRONLY, 0, fd) != 0)"), kEngineWriteOpen));
  EXPECT_FALSE(std::regex_search(std::string("openOwnFile(dir, name, O_WRONLY, 0, fd)"), kEngineWriteOpen));
  EXPECT_FALSE(std::regex_search(std::string("dir.openFile(name, O_RDONLY, 0, fd)"), kEngineWriteOpen));
  const std::vector<Finding> found = scan(sourcesBelow({"external/lattix/src"}), kEngineWriteOpenRule);
  std::vector<Allowance> none;
  check("a write-open of the chunk engine around openOwnFile (a hard link would be written through)", found, {&none});
}

// The scanner itself: what counts as code, and what the patterns find.
TEST(SourceRules, CommentsAndStringsDoNotCount) {
  const std::vector<std::string> lines =
      codeLines("a(); // json::parse(x)\n/* QFile::remove(x)\n*/ b(\"unlink(x)\");\nR\"(rmdir(\n)\" c('\\'');\n");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "a(); ");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], " b(\"\");");
  EXPECT_EQ(lines[3], "R\"");
  EXPECT_EQ(lines[4], "\" c('');");
  for (const char* call : {"fs::remove_all(p);", "QFile::remove(p);", "file.remove();", "dir.removeRecursively();",
                           "::unlink(p);", "unlinkat(fd, n, 0);", "QDir().mkpath(p);", "f.open(QIODevice::WriteOnly)",
                           "std::ofstream out(p);", "::open(p, O_WRONLY);", "m_file->write();", "std::filesystem::rename(a, b);",
                           "QDir(p).remove(n);", "rename(a, b);"})
    EXPECT_TRUE(std::regex_search(std::string(call), kFileCall)) << call;
  for (const char* call : {"text.remove(0, 1);", "list.removeAll(x);", "root.removeFile(n);", "root.rename(a, b, false);",
                           "map.remove(key);", "QFile::exists(p);", "f.open(QIODevice::ReadOnly)", "std::remove_if(a, b, c);",
                           "s.erase(std::remove(s.begin(), s.end(), c), s.end());"})
    EXPECT_FALSE(std::regex_search(std::string(call), kFileCall)) << call;
  for (const char* call : {"nlohmann::json::parse(t, nullptr, false)", "json::accept(t)",
                           "QJsonDocument::fromJson(b)", "ordered_json::parse(t)"})
    EXPECT_TRUE(std::regex_search(std::string(call), kJsonParse)) << call;
  EXPECT_FALSE(std::regex_search(std::string("nr::platform::parseJsonBounded(t)"), kJsonParse));
  for (const char* call : {"::ftruncate(fd, n);", "mapstore::ftruncate(fd, n)", "truncate(path, n);",
                           "posix_fallocate(fd, 0, n);", "fs::resize_file(p, n);"})
    EXPECT_TRUE(std::regex_search(std::string(call), kLengthCall)) << call;
  for (const char* call : {"m_dataFile->truncate(n);", "file.truncate(n);"})
    EXPECT_FALSE(std::regex_search(std::string(call), kLengthCall)) << call;
  for (const char* call : {"PackageFolder::Open(root, own)", "StagingFolder::make(own, \"unpack\")",
                           "nr::platform::StagingFolder::makeNamed(own, n)", "PackageFolder::ResumeSwitch(root)",
                           "OwnFolder::Take(root, true, {}, &f)", "PackageStage::Open(root, &failure)",
                           "OwnFolder::TakeAlone(folder, &failure)", "GameFiles::GameEntries(dc, *alone)",
                           "GameFolders::RemoveTree(folder, &links)", "RemoveEntriesAndEmptyFolders(f, e, true)",
                           "GameFiles::RemoveOwnFolder(*alone, true)",
                           "GameFiles::RemoveFilesAndEmptyFolders(root, names)"})
    EXPECT_TRUE(std::regex_search(std::string(call), kOwnFolderCall)) << call;
  for (const char* call : {"job->Hold(root, true, &failure)", "hold->MakeStaging(\"patch\", &err)", "stage.makeBeside(p)",
                           "PackageFolder::ReadOwned(root)", "GameFiles::KeptGameEntries(other, root)",
                           "root.removeTree(name, nullptr, true)"})
    EXPECT_FALSE(std::regex_search(std::string(call), kOwnFolderCall)) << call;
  for (const char* call : {"nr::platform::startDetached(p, a, d)", "QProcess::execute(p)", "::posix_spawn(&pid, p",
                           "execvp(p, argv)", "std::system(\"x\")", "popen(c, \"r\")"})
    EXPECT_TRUE(std::regex_search(std::string(call), kProgramCall)) << call;
  for (const char* call : {"timer.start(10)", "m.exec()", "loop.exec();", "QLocale::system().name()"})
    EXPECT_FALSE(std::regex_search(std::string(call), kProgramCall)) << call;
  // A QProcess's start is found by its name, wherever it is declared.
  const fs::path probe = fs::temp_directory_path() / "nr-source-rules-probe.cpp";
  std::ofstream(probe) << "QProcess* tool = nullptr;\nvoid f() { tool->start(p, {\"-o\", game}); timer.start(5); }\n"
                          "void g() { QProcess q; q.start(p); }\n";
  const std::vector<Finding> probed = programStarts({probe});
  fs::remove(probe);
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0].line, 2);
  EXPECT_EQ(probed[1].line, 3);
}

// A log line's operands: over lines, inside a condition, and which of them
// hold outside text not escaped.
TEST(SourceRules, LogOperandsHoldingOutsideTextAreFound) {
  const std::vector<std::string> code = codeLines(
      "#define L(x) \\\n  Logger(a).Stream() << x\n"
      "if (ok) NR_LOG_INFO << \"a\" << reply.body\n    << f(a << 1, msg); x << body;\n"
      "NR_LOG_AT(level) << Log::Outside(body) << ec.message() << Outside(msg) + m_gameSlug;\n"
      "{ NR_KLOG(WARN, \"f\") << FormatGameTag(slug) << doc.toJson(); }\n"
      "NR_LOG_WARN << model.gameShortcutName.toStdString() << params.toStdString() << p.url << n.name;\n"
      "NR_LOG_INFO << pkg.fileName.toStdString() << f.version << Outside(pkg.pkgManifest.toStdString());\n");
  std::vector<std::string> seen;
  for (const Finding& f : logOperands(code))
    seen.push_back(std::to_string(f.line) + " " + f.text + (std::regex_search(f.text, kOutsideOperand) && !escaped(f.text) ? " !" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"3 \"\"", "3 reply.body !", "4 f(a << 1, msg) !", "5 Log::Outside(body)",
                                            "5 ec.message()", "5 Outside(msg) + m_gameSlug !",
                                            "6 FormatGameTag(slug)", "6 doc.toJson() !",
                                            "7 model.gameShortcutName.toStdString() !", "7 params.toStdString() !",
                                            "7 p.url !", "7 n.name", "8 pkg.fileName.toStdString() !",
                                            "8 f.version !", "8 Outside(pkg.pkgManifest.toStdString())"}));
}

// ---- the launcher core: its rooms look down ----

// The rooms of the launcher core (src/app/plugins/GameLauncher/LauncherCore,
// its README.md says what each holds), lowest first. A file includes the
// files of its own room and of the rooms below it: never one of a room above
// it, nor of another room on its level. A path ending in "/" names a folder.
struct Room {
  std::string name;
  int level = 0;
  std::vector<std::string> paths;
};

const std::vector<Room> kLauncherCoreRooms = {
    {"the base", 0, {"LauncherExport.h", "JobCodes.h", "JobCodes.cpp", "JsonReader.h", "JsonReader.cpp", "Md5Text.h"}},
    {"Files", 1, {"Files/"}},
    {"Model", 2, {"Model/"}},
    {"DataCenter", 3, {"DataCenter/"}},
    {"Setup", 4, {"Setup/"}},
    {"Report", 4, {"Report/"}},
    {"Network", 4, {"Network/"}},
    {"ABTest", 4, {"ABTest/"}},
    {"Manager", 5, {"Manager/"}},
    {"DataService", 6, {"DataService/"}},
    {"Control", 7, {"Control/"}},
    {"the exported functions", 8, {"LauncherInterface.h", "LauncherInterface.cpp"}},
};

const std::string kLauncherCore = "src/app/plugins/GameLauncher/LauncherCore/";

const Room* roomOf(const std::string& path) {
  for (const Room& room : kLauncherCoreRooms)
    for (const std::string& p : room.paths)
      if (p.back() == '/' ? path.rfind(p, 0) == 0 : path == p) return &room;
  return nullptr;
}

// The core's files each source includes, by the names below the core
// (`sources`: path below the core -> text): an include is first looked for
// beside the file, then below the core (in either form of include: the
// core's folder is on its users' include path); one of another library is
// none.
std::map<std::string, std::vector<std::pair<int, std::string>>> coreIncludes(
    const std::map<std::string, std::string>& sources) {
  std::map<std::string, std::vector<std::pair<int, std::string>>> out;
  const std::regex include(R"re(^\s*#\s*include\s*["<]([^">]+)[">])re");
  for (const auto& [path, text] : sources) {
    const std::vector<std::string> code = codeLines(text);
    std::stringstream in(text);
    std::string raw;
    for (std::size_t n = 0; std::getline(in, raw); ++n) {
      std::smatch m;
      if (n >= code.size() || code[n].find("#") == std::string::npos || !std::regex_search(raw, m, include)) continue;
      const std::string beside = (fs::path(path).parent_path() / m[1].str()).lexically_normal().generic_string();
      const std::string below = fs::path(m[1].str()).lexically_normal().generic_string();
      if (sources.count(beside)) out[path].push_back({int(n) + 1, beside});
      else if (sources.count(below)) out[path].push_back({int(n) + 1, below});
    }
  }
  return out;
}

// Every include that points up or aside, and every file in no room.
std::vector<Finding> includesNotPointingDown(const std::map<std::string, std::string>& sources,
                                            const std::string& prefix) {
  std::vector<Finding> found;
  const auto includes = coreIncludes(sources);
  for (const auto& [path, text] : sources) {
    const Room* from = roomOf(path);
    if (!from) {
      found.push_back({prefix + path, 0, "in no room of the order"});
      continue;
    }
    const auto it = includes.find(path);
    if (it == includes.end()) continue;
    for (const auto& [line, target] : it->second) {
      const Room* to = roomOf(target);
      if (to && (to == from || to->level < from->level)) continue;
      found.push_back({prefix + path, line,
                       target + " (" + (to ? to->name : "no room") + ", from " + from->name + ")"});
    }
  }
  return found;
}

std::map<std::string, std::string> launcherCoreSources() {
  std::map<std::string, std::string> sources;
  for (const fs::path& file : sourcesBelow({kLauncherCore})) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    sources[belowSource(file).substr(kLauncherCore.size())] = text.str();
  }
  return sources;
}

// Where an include must point up for now, with the reason.
std::vector<Allowance> kUpwardIncludes = {
    {kLauncherCore + "DataCenter/DataCenterAttrib.cpp", "Report/GameTelemetry.h",
     "the removal of a game's deprecated files reports what it found and removed with the game's telemetry "
     "events, whose common fields the game's data center gives"},
};

TEST(SourceRules, LauncherCoreIncludesPointDown) {
  // A made-up core: an include up (in both forms), one aside, a comment,
  // one beside the file, one of another library, and a file in no room.
  const std::map<std::string, std::string> madeUp = {
      {"Files/Names.h",
       "// #include \"Model/Value.h\"\n#include <QString>\n#include \"LauncherExport.h\"\n#include <Model/Value.h>\n"},
      {"Model/Value.h", "#include \"Files/Names.h\"\n"},
      {"Model/Value.cpp", "#include \"Value.h\"\n#include \"DataCenter/Center.h\"\n"},
      {"DataCenter/Center.h", "#include \"Model/Value.h\"\n"},
      {"Setup/Stage.cpp", "#include \"Common/Logger.h\"\n#include \"Report/Events.h\"\n"},
      {"Report/Events.h", "#include \"DataCenter/Center.h\"\n"},
      {"Control/Top.cpp", "#include \"Setup/Stage.cpp\"\n#include \"JsonReader.h\"\n"},
      {"Attic/Old.cpp", "#include \"Files/Names.h\"\n"},
      {"LauncherExport.h", ""},
      {"JsonReader.h", ""},
  };
  std::vector<std::string> seen;
  for (const Finding& f : includesNotPointingDown(madeUp, ""))
    seen.push_back(f.file + ":" + std::to_string(f.line) + " " + f.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"Attic/Old.cpp:0 in no room of the order",
                                            "Files/Names.h:4 Model/Value.h (Model, from Files)",
                                            "Model/Value.cpp:2 DataCenter/Center.h (DataCenter, from Model)",
                                            "Setup/Stage.cpp:2 Report/Events.h (Report, from Setup)"}));

  const std::vector<Finding> found = includesNotPointingDown(launcherCoreSources(), kLauncherCore);
  ASSERT_GT(coreIncludes(launcherCoreSources()).size(), 100u) << "the scan finds no includes: it is broken";
  check("an include of the launcher core that points up or aside (a room includes only the rooms below it: "
        "src/app/plugins/GameLauncher/LauncherCore/README.md), or a file in no room",
        found, {&kUpwardIncludes});
}

// The circles of includes among the core's file pairs (a ".h" and its
// ".cpp" one node) that hold more than two pairs, each as its pairs in order.
std::vector<std::vector<std::string>> includeCircles(const std::map<std::string, std::string>& sources) {
  const auto pairOf = [](const std::string& path) { return (fs::path(path).parent_path() / fs::path(path).stem()).generic_string(); };
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [path, list] : coreIncludes(sources))
    for (const auto& [line, target] : list)
      if (pairOf(target) != pairOf(path)) edges[pairOf(path)].insert(pairOf(target));
  std::set<std::string> nodes;
  for (const auto& [path, text] : sources) nodes.insert(pairOf(path));
  // Tarjan's strongly connected components.
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> onStack;
  std::vector<std::vector<std::string>> circles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    onStack.insert(v);
    for (const std::string& w : edges[v]) {
      if (!index.count(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack.count(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> circle;
    for (std::string w; w != v;) {
      w = stack.back();
      stack.pop_back();
      onStack.erase(w);
      circle.push_back(w);
    }
    std::sort(circle.begin(), circle.end());
    if (circle.size() > 2) circles.push_back(circle);
  };
  for (const std::string& v : nodes)
    if (!index.count(v)) visit(v);
  std::sort(circles.begin(), circles.end());
  return circles;
}

TEST(SourceRules, LauncherCoreHoldsNoIncludeCircleOfMoreThanTwoFilePairs) {
  const std::map<std::string, std::string> madeUp = {
      {"Model/A.h", "#include \"Model/B.h\"\n"}, {"Model/B.cpp", "#include \"Model/C.h\"\n"},
      {"Model/B.h", ""},                         {"Model/C.h", "#include \"Model/A.h\"\n"},
      {"Files/X.h", "#include \"Files/Y.h\"\n"}, {"Files/Y.cpp", "#include \"Files/X.h\"\n"},
      {"Files/Y.h", ""},
  };
  EXPECT_EQ(includeCircles(madeUp), (std::vector<std::vector<std::string>>{{"Model/A", "Model/B", "Model/C"}}))
      << "a circle of three pairs is found, one of two is not";
  for (const std::vector<std::string>& circle : includeCircles(launcherCoreSources())) {
    std::string names;
    for (const std::string& pair : circle) names += " " + pair;
    ADD_FAILURE() << "a circle of includes of " << circle.size() << " file pairs in the launcher core:" << names;
  }
}

// ---- the launcher's job codes: one table ----

// A job code of the launcher is defined in JobCodes.h alone, and its text
// "<code>-0-0" made by JobCode::Text alone: two headers with one number, or
// one number with two meanings, tell a log or a host nothing.
const std::regex kJobCodeDefinition(
    R"(\bk\w+\s*=\s*(20[0-9]{2}|3004|400[4-9]|9[0-9]{3}|1000[12]|20[0-2][0-9]{2})\b)");
const std::regex kJobCodeText(R"([1-9][0-9]*-0-0"|"-0-0")");

TEST(SourceRules, JobCodesAreDefinedAndWrittenInOneTable) {
  EXPECT_TRUE(std::regex_search(std::string("enum { kShellError = 2008 };"), kJobCodeDefinition));
  EXPECT_TRUE(std::regex_search(std::string("constexpr int kLaunchNoExe = 20003;"), kJobCodeDefinition));
  EXPECT_FALSE(std::regex_search(std::string("constexpr int kStopWaitMs = 60000;"), kJobCodeDefinition));
  const std::string table = "src/app/plugins/GameLauncher/LauncherCore/JobCodes.h";
  const std::string text = "src/app/plugins/GameLauncher/LauncherCore/JobCodes.cpp";
  std::vector<Finding> found;
  for (const fs::path& file : sourcesBelow({"src/app/plugins/GameLauncher/LauncherCore"})) {
    const std::string name = belowSource(file);
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::vector<std::string> code = codeLines(all.str());
    std::stringstream rawIn(all.str());
    std::vector<std::string> raw;
    for (std::string l; std::getline(rawIn, l);) raw.push_back(l);
    for (std::size_t n = 0; n < code.size() && n < raw.size(); ++n) {
      if (name != table && std::regex_search(code[n], kJobCodeDefinition)) found.push_back({name, int(n) + 1, raw[n]});
      if (name != text && std::regex_search(raw[n], kJobCodeText) && code[n].find("//") == std::string::npos &&
          raw[n].find("//") == std::string::npos)
        found.push_back({name, int(n) + 1, raw[n]});
    }
  }
  std::vector<Allowance> none;
  check("a job code defined or written outside JobCodes.h (add it to JobCode, write it with JobCode::Text)", found,
        {&none});
}

// The host reads a job code by its number: each number of JobCode means one
// thing, and it is the number README.md's table gives that meaning.
// Numbers of the table's rows: "2014", "20000, 20001, 20003",
// "20101–20105" (a range), "9000 + n" (the chunk engine's codes: the base,
// kept in `bases`, and the hundred numbers above it).
std::map<long, std::string> readmeJobCodes(const std::string& readme, std::vector<std::string>& twice,
                                           std::vector<long>* bases = nullptr) {
  std::map<long, std::string> out;
  const size_t from = readme.find("### Job codes");
  if (from == std::string::npos) return out;
  std::stringstream in(readme.substr(from));
  const std::regex row(R"(^\| ([0-9][0-9 ,+n\xe2\x80\x93-]*) \| (.*) \|\s*$)");
  const std::regex range(R"(([0-9]+)\s*(?:\xe2\x80\x93|-)\s*([0-9]+))");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("### ", 0) != 0) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string codes = m[1], meaning = m[2];
    std::vector<long> numbers;
    std::smatch r;
    if (codes.find('+') != std::string::npos) {
      numbers.push_back(std::stol(codes));
      if (bases) bases->push_back(numbers.back());
    } else if (std::regex_search(codes, r, range)) {
      for (long n = std::stol(r[1]); n <= std::stol(r[2]); ++n) numbers.push_back(n);
    } else {
      std::stringstream parts(codes);
      for (std::string part; std::getline(parts, part, ',');) numbers.push_back(std::stol(part));
    }
    for (long n : numbers)
      if (!out.emplace(n, meaning).second) twice.push_back(std::to_string(n));
  }
  return out;
}

TEST(JobCodes, EachNumberMeansOneThingAndIsTheNumberOfTheReadmesTable) {
  std::vector<std::string> twice;
  std::vector<long> bases;
  std::map<long, std::string> sample = readmeJobCodes(
      "### Job codes\n| code | meaning |\n|---|---|\n| 2014 | a |\n| 20101\xe2\x80\x93" "20103 | b |\n"
      "| 9000 + n | c |\n| 2014, 2015 | d |\n### Next\n| 1 | e |\n",
      twice, &bases);
  EXPECT_EQ(sample, (std::map<long, std::string>{{2014, "a"}, {2015, "d"}, {9000, "c"}, {20101, "b"}, {20102, "b"}, {20103, "b"}}));
  EXPECT_EQ(twice, std::vector<std::string>{"2014"});
  EXPECT_EQ(bases, std::vector<long>{9000});
  bases.clear();

  std::ifstream readmeIn(kSourceDir / "README.md", std::ios::binary);
  std::stringstream readme;
  readme << readmeIn.rdbuf();
  twice.clear();
  const std::map<long, std::string> table = readmeJobCodes(readme.str(), twice, &bases);
  auto listed = [&](long n) {
    for (long b : bases)
      if (n > b && n < b + 100) return true;
    return table.count(n) > 0;
  };
  ASSERT_GT(table.size(), 40u) << "README.md has no job-code table";
  EXPECT_EQ(twice, std::vector<std::string>{}) << "a number with two rows in README.md's job-code table";
  // The one number whose meaning is two things of ours, pinned.
  ASSERT_EQ(table.count(2014), 1u);
  EXPECT_NE(table.at(2014).find("`.nr-package` is there"), std::string::npos) << table.at(2014);
  ASSERT_EQ(table.count(2017), 1u);
  EXPECT_NE(table.at(2017).find("the switch into the game's folder failed"), std::string::npos) << table.at(2017);

  std::ifstream headerIn(kSourceDir / "src/app/plugins/GameLauncher/LauncherCore/JobCodes.h", std::ios::binary);
  const std::regex enumerator(R"(^\s*(k[A-Za-z0-9]+)\s*=\s*([0-9]+)\s*,)");
  std::map<long, std::string> defined;
  std::vector<std::string> found;
  for (std::string line; std::getline(headerIn, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, enumerator)) continue;
    const long n = std::stol(m[2]);
    if (!defined.emplace(n, m[1]).second) found.push_back(m[1].str() + " = " + m[2].str() + ": also " + defined[n]);
    else if (!listed(n)) found.push_back(m[1].str() + " = " + m[2].str() + ": not in README.md's table");
  }
  ASSERT_GT(defined.size(), 40u) << "JobCodes.h defines no codes";
  // The download library's codes are its own (TaskInfo::ErrorCode).
  for (const auto& [n, meaning] : table)
    if (!defined.count(n) && !(n >= 8001 && n <= 8007))
      found.push_back(std::to_string(n) + " (" + meaning + "): in README.md's table, not in JobCodes.h");
  EXPECT_EQ(found, std::vector<std::string>{}) << "job codes by number, JobCodes.h against README.md";
  EXPECT_EQ(defined.at(2014), "kOwnFolder");
  EXPECT_EQ(defined.at(2017), "kSwitchUndone");
}

}  // namespace

/*
 * Runs package actions of the lattix engine in the background and reports them as Qt signals. A
 * request is parsed from JSON; a task then copies it, with the process-wide settings, into the
 * engine's types and calls the engine on a thread of its own. Results are posted back to the
 * thread the task object lives on, where the signals are emitted. The settings are globals behind
 * one mutex and are fixed for a request when it starts, except for one policy object that running
 * tasks share.
 */
#include "NRQComm/LattixChunk.h"

#include "lattix/Engine.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/HandOff.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QUuid>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lattix::chunk {

namespace {
// The index is the action number, and 0 means no action. The bound 5 in the two functions below
// and in LattixChunkTask::Start has to change with this table.
const char* const kNames[] = {"", "fetch_version", "fetch_size", "download", "repair", "delete_database"};
}

QString ActionTypeToActionName(int action) {
  return action >= 1 && action <= 5 ? QString::fromLatin1(kNames[action]) : QString();
}

// The match is exact and case-sensitive: "fetch_size" gives 2. The search starts at 1, so an empty
// name gives 0 and does not match the blank entry.
int ActionNameToActionType(const QString& name) {
  for (int i = 1; i <= 5; ++i)
    if (name == QLatin1String(kNames[i])) return i;
  return 0;
}

}  // namespace lattix::chunk

bool LattixChunkReq::FromJsonStr(const QString& text) {
  QJsonParseError err{};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(text.toUtf8(), &err);
  // Cleared before the parse is judged, so a request that fails here is also refused by Start. Its
  // other fields then keep their former values.
  action = 0;
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  package_id = o.value("package_id").toString();
  branch = o.value("branch").toString();
  password = o.value("password").toString();
  token = o.value("token").toString();
  install_dir = o.value("install_dir").toString();
  staging_dir = o.value("staging_dir").toString();
  chunk_dir = o.value("chunk_dir").toString();
  current_version = o.value("current_version").toString();
  manifest_sha256 = o.value("manifest_sha256").toString();
  kept_manifest_sha256 = o.value("kept_manifest_sha256").toString();
  pre_download = o.value("pre_download").toBool();
  // Emptied first, since a request object may be parsed into again. Entries that are not strings
  // are skipped: ["a", 3, "b"] leaves "a" and "b".
  matching_field_list.clear();
  for (const QJsonValue& v : o.value("matching_field_list").toArray())
    if (v.isString()) matching_field_list.append(v.toString());
  action = lattix::chunk::ActionNameToActionType(o.value("action").toString());
  return action != 0;
}

namespace {

std::mutex g_settingsMu;
LattixExporter::Settings g_settings;
LattixExporter::InitCall g_lastInit;

// The live part of the settings, held by every task as it runs.
const std::shared_ptr<lattix::Policy>& livePolicy() {
  // Made on first use and shared by pointer, so a task still running at exit keeps its policy
  // alive.
  static const auto policy = std::make_shared<lattix::Policy>();
  return policy;
}

}  // namespace

LattixExporter* LattixExporter::Instance() {
  static LattixExporter instance;
  return &instance;
}

// Queued signals need these types known by name. Both Init and MakeChunkTask come here, so tasks
// work without Init; registering again does no harm.
void LattixExporter::RegisterTypes() {
  qRegisterMetaType<LattixChunkVersionResp>("LattixChunkVersionResp");
  qRegisterMetaType<LattixChunkSizeResp>("LattixChunkSizeResp");
  qRegisterMetaType<LattixChunkNormalDownloadResp>("LattixChunkNormalDownloadResp");
  qRegisterMetaType<LattixChunkRepairDownloadResp>("LattixChunkRepairDownloadResp");
  qRegisterMetaType<LattixChunkDeleteDatabaseResp>("LattixChunkDeleteDatabaseResp");
}

bool LattixExporter::Init(const QString& moduleFolder, const QString& configJson, int env, int flag) {
  RegisterTypes();
  {
    std::lock_guard<std::mutex> lock(g_settingsMu);
    // Recorded before any configuration is read, so a call that goes on to fail is counted too.
    ++g_lastInit.count;
    g_lastInit.moduleFolder = moduleFolder;
    g_lastInit.configJson = configJson;
    g_lastInit.env = env;
    g_lastInit.flag = flag;
  }
  bool ok = true;
  // The engine's own settings file in the module folder comes first; the
  // caller's configuration goes over it.
  if (!moduleFolder.isEmpty()) {
    QFile file(QDir(moduleFolder).filePath(QStringLiteral("lattix.json")));
    if (file.exists()) ok = file.open(QIODevice::ReadOnly) && apply(QString::fromUtf8(file.readAll()));
  }
  // The caller's configuration is applied before ok is looked at: a bad lattix.json makes Init
  // return false but does not keep configJson from taking effect. A missing file is no failure.
  return (configJson.trimmed().isEmpty() || apply(configJson)) && ok;
}

LattixExporter::InitCall LattixExporter::GetLastInit() const {
  std::lock_guard<std::mutex> lock(g_settingsMu);
  return g_lastInit;
}

bool LattixExporter::SetConfig(const QString& configJson) { return apply(configJson); }

// Merges the keys present in the text into the settings and leaves the others as they were. Text
// that is not a JSON object changes nothing and gives false.
bool LattixExporter::apply(const QString& text) {
  const QJsonDocument doc = nr::platform::parseQJsonBounded(text.toUtf8());
  if (!doc.isObject()) return false;
  // Held to the end, past the policy update, so that two callers at once cannot leave the policy
  // with one's values and the settings with the other's.
  std::lock_guard<std::mutex> lock(g_settingsMu);
  auto read = [](const QJsonObject& o) {
    // Trailing slashes go: "host//" becomes "host".
    if (o.contains("server")) g_settings.server = o.value("server").toString().toStdString();
    while (!g_settings.server.empty() && g_settings.server.back() == '/') g_settings.server.pop_back();
    // A value that is not a number reads as 0 and is then raised to the lower limit, here 10. When
    // both interval keys are present, the one read second wins.
    if (o.contains("progress_interval_ms")) g_settings.progressIntervalMs = std::max(10, o.value("progress_interval_ms").toInt());
    if (o.contains("progress_callback_interval"))
      g_settings.progressIntervalMs = std::max(10, o.value("progress_callback_interval").toInt());
    if (o.contains("download_bandwidth"))
      g_settings.downloadBandwidth = std::max<qint64>(0, static_cast<qint64>(o.value("download_bandwidth").toDouble()));
    if (o.contains("parallel")) g_settings.parallel = std::clamp(o.value("parallel").toInt(), 1, 64);
    if (o.contains("retries")) g_settings.retries = std::clamp(o.value("retries").toInt(), 0, 20);
    if (o.contains("low_speed_time_s")) g_settings.lowSpeedTimeS = std::max(1, o.value("low_speed_time_s").toInt());
    if (o.contains("manifest_time_limit_ms"))
      g_settings.manifestTimeLimitMs = std::max(1, o.value("manifest_time_limit_ms").toInt());
  };
  read(doc.object());
  // Read second, so the nested values win: a top-level "parallel" of 100 is first clamped to 64,
  // then a nested 8 replaces it.
  if (doc.object().value("download_policy").isObject()) read(doc.object().value("download_policy").toObject());
  // Running tasks follow these two at once.
  livePolicy()->setProgressIntervalMs(g_settings.progressIntervalMs);
  // Set only on a change, so applying the same configuration again does not touch the limit of
  // running tasks.
  if (livePolicy()->bandwidth() != g_settings.downloadBandwidth) livePolicy()->setBandwidth(g_settings.downloadBandwidth);
  return true;
}

LattixExporter::Settings LattixExporter::GetSettings() const {
  std::lock_guard<std::mutex> lock(g_settingsMu);
  return g_settings;
}

// The cancel has to come before the join: otherwise destroying a task would wait for its whole
// download.
struct LattixChunkTask::Run {
  lattix::CancelToken cancel;
  std::thread thread;
  ~Run() {
    cancel.cancel();
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The description is built from the request, the status and error from the result. Action 3 on
// package "app" and branch "main" reads "download app/main".
template <typename R>
void fillBase(R& r, const lattix::Result& res, const QString& guid, const lattix::Request& req) {
  r.task_guid = guid.toStdString();
  r.branch = req.branch;
  r.desc = lattix::chunk::ActionTypeToActionName(req.action).toStdString() + " " + req.package_id + "/" + req.branch;
  r.action = res.action;
  r.status = res.status;
  r.build_id = res.build_id;
  r.error_code = res.error_code;
  r.error_msg = res.error_msg;
  r.json = res.json();
  r.manifest_sha256 = res.manifest_sha256;
}

template <typename R>
void fillVersions(R& r, const lattix::Result& res) {
  r.local_version = res.local_version;
  r.server_version = res.server_version;
  r.local_depot_versions = {res.local_depots.begin(), res.local_depots.end()};
  r.server_depot_versions = {res.server_depots.begin(), res.server_depots.end()};
}

// Appends to the list, so r must be new. The counts become small JSON texts, 3 of 8 chunks giving
// {"done":3,"total":8}; they hold numbers only, so nothing needs escaping.
template <typename R>
void fillDepots(R& r, const lattix::Result& res) {
  for (const auto& d : res.depots) {
    LattixDepotItem item;
    item.depot_key = d.field;
    item.depot_guid = d.guid;
    item.status = d.status;
    item.chunk_info = "{\"done\":" + std::to_string(d.chunks_done) + ",\"total\":" + std::to_string(d.chunks_total) + "}";
    item.file_info = "{\"done\":" + std::to_string(d.files_done) + ",\"total\":" + std::to_string(d.files_total) + "}";
    r.depot_list.push_back(item);
  }
}

}  // namespace

// Works on the caller's thread and blocks it until the engine returns, as the token is local and
// is not cancelled. The result is 0 on success, else the engine's error code; words, when given,
// is overwritten in both cases.
int LattixChunkTask::EndCutOffSwitch(const QString& installDir, const QString& stagingDir, const QString& chunkDir,
                                     QString* words) {
  lattix::Request req;
  req.install_dir = installDir.toStdString();
  req.staging_dir = stagingDir.toStdString();
  req.chunk_dir = chunkDir.toStdString();
  lattix::CancelToken cancel;
  const lattix::Result r = lattix::endSwitch(req, cancel);
  if (words) *words = QString::fromStdString(r.error_msg);
  return r.status == "Success" ? 0 : r.error_code;
}

LattixChunkTask::LattixChunkTask() = default;

// Cancels and joins through ~Run, so this may block until the engine stops. Qt drops events still
// queued for a destroyed object, so a finish not yet delivered is not signalled.
LattixChunkTask::~LattixChunkTask() { run_.reset(); }

QSharedPointer<LattixChunkTask> LattixChunkTask::MakeChunkTask() {
  LattixExporter::RegisterTypes();
  return QSharedPointer<LattixChunkTask>(new LattixChunkTask);
}

// Only asks the engine to stop. The task counts as running until its finished signal is due, and
// that signal still comes.
void LattixChunkTask::Cancel() {
  if (run_ && running_) run_->cancel.cancel();
}

bool LattixChunkTask::Start(LattixChunkReq* request) {
  // Taken over before the checks, so the request is freed even when Start refuses it; the caller
  // must not use or delete it afterwards.
  std::unique_ptr<LattixChunkReq> owned(request);
  if (!owned || running_ || owned->action < 1 || owned->action > 5) return false;
  run_.reset();  // joins the finished thread of the last request
  lattix::Request req;
  req.action = owned->action;
  req.package_id = owned->package_id.toStdString();
  req.branch = owned->branch.toStdString();
  req.password = owned->password.toStdString();
  req.token = owned->token.toStdString();
  req.install_dir = owned->install_dir.toStdString();
  req.staging_dir = owned->staging_dir.toStdString();
  req.chunk_dir = owned->chunk_dir.toStdString();
  req.current_version = owned->current_version.toStdString();
  req.manifest_sha256 = owned->manifest_sha256.toStdString();
  req.kept_manifest_sha256 = owned->kept_manifest_sha256.toStdString();
  req.pre_download = owned->pre_download;
  for (const QString& f : owned->matching_field_list) req.matching_fields.push_back(f.toStdString());
  // A copy: a later change of server, parallel or retries counts from the next request on, while
  // the shared policy below carries changes into this one.
  const LattixExporter::Settings s = LattixExporter::Instance()->GetSettings();
  lattix::Config cfg;
  cfg.server = s.server;
  cfg.progressIntervalMs = s.progressIntervalMs;
  cfg.parallel = s.parallel;
  cfg.retries = s.retries;
  cfg.lowSpeedTimeS = s.lowSpeedTimeS;
  cfg.manifestTimeLimitMs = s.manifestTimeLimitMs;
  cfg.policy = livePolicy();

  guid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  // The worker thread does not touch running_ or guid_ itself but posts to this object's thread.
  // They have no lock, so Start and Cancel belong on that thread as well.
  running_ = true;
  // The thread is given a bare pointer. If it shared ownership, it could drop the last reference
  // and ~Run would try to join the thread it runs on.
  auto run = std::make_shared<Run>();
  run_ = run;
  const QString guid = guid_;
  // The thread ends before this object does (~Run joins it), so posting to it is safe.
  run->thread = std::thread([this, run = run.get(), cfg, req, guid] {
    auto progress = [this, &req, &guid](const lattix::Result& res) {
      // The other actions have no progress signal.
      if (req.action != lattix::Download && req.action != lattix::Repair) return;
      LattixChunkRepairDownloadResp r;
      fillBase(r, res, guid, req);
      fillVersions(r, res);
      fillDepots(r, res);
      // The response is captured by value, because the signal is emitted later, when res may be
      // gone.
      QMetaObject::invokeMethod(this, nr::platform::handedOff([this, r] {
        if (r.action == lattix::Download)
          emit ChunkNormalDownloadTaskProgressChanged(r);
        else
          emit ChunkRepairDownloadTaskProgressChanged(r);
      }), Qt::QueuedConnection);
    };
    const lattix::Result res = lattix::run(cfg, req, run->cancel, progress);
    LattixChunkRepairDownloadResp r;
    fillBase(r, res, guid, req);
    fillVersions(r, res);
    fillDepots(r, res);
    LattixChunkSizeResp sz;
    fillBase(sz, res, guid, req);
    sz.compressed_size = res.compressed_bytes;
    sz.uncompressed_size = res.uncompressed_bytes;
    // Goes through the same event queue as the progress, so slots see it after the progress posted
    // before it.
    QMetaObject::invokeMethod(this, nr::platform::handedOff([this, r, sz, guid] {
      // Cleared before the signal is emitted, so a slot called directly may start the next request
      // at once. The guid keeps an event of one request from ending another.
      if (guid == guid_) running_ = false;
      switch (r.action) {
        case lattix::FetchVersion: emit ChunkVersionTaskFinished(r); break;
        case lattix::FetchSize: emit ChunkSizeTaskFinished(sz); break;
        case lattix::Download: emit ChunkNormalDownloadTaskFinished(r); break;
        case lattix::Repair: emit ChunkRepairDownloadTaskFinished(r); break;
        default: {
          LattixChunkDeleteDatabaseResp d;
          // Copies just the common base part, as this response is not built from the version and
          // depot fields.
          static_cast<LattixChunkResp&>(d) = r;
          emit ChunkDeleteDatabaseTaskFinished(d);
        }
      }
    }), Qt::QueuedConnection);
  });
  return true;
}

#pragma once
// Base of every record of the launcher core that is filled from JSON text
// (web API replies, chunk engine results, the host's download arguments).
// Models never throw and never log a parse failure; the code that creates a
// model sets its game id and the game's context, parsing never does
// (DownloadConfigModel's game id aside). A model never looks its game up:
// what it needs of the game it has from its context (Model/GameContext.h).
#include <QByteArray>
#include <QString>

#include <memory>

#include "LauncherExport.h"

class GameContext;

class NR_LAUNCHER_EXPORT DataModel {
 public:
  DataModel() = default;
  DataModel(const DataModel&) = default;
  DataModel(DataModel&&) = default;
  DataModel& operator=(const DataModel&) = default;
  DataModel& operator=(DataModel&&) = default;
  virtual ~DataModel();

  // Fills the record from UTF-8 JSON text.
  virtual void InitDataByJson(const QByteArray& json) = 0;

  // The game of `owner` (its id and its context) becomes this one's: how a
  // model hands its game on to the records it reads.
  void SetGameOf(const DataModel& owner) {
    gameSlug = owner.gameSlug;
    context = owner.context;
  }

  QString gameSlug;
  // Where the game's files lie; null for a record of no game's data.
  std::shared_ptr<const GameContext> context;
};

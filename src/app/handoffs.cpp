/*
 * Fills the engine's slots for SQL Server, snapshots and recovery media and registers disk images;
 * serve calls it before the scheduler starts, so jobs find them in place.
 */
#include "app/handoffs.h"

#include "engine/handoff.h"
#include "engine/sqlserver.h"
#include "engine/recovery.h"
#include "image/job.h"
#include "image/recovery_media.h"

namespace vw::app {

void registerHandoffs() {
  engine::SetSQLBackup(engine::sqlBackup);
  engine::SetSQLList(
      [](const Context& ctx, const engine::SQLOptions& opts) { return engine::sqlListDatabases(ctx, opts); });
  engine::SetSnapshots(engine::platformSnapshots());
  image::Register();
  engine::SetRecoveryMedia(image::NewRecoveryMedia());
}

}  // namespace vw::app

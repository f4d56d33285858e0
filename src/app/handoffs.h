// The hand-offs of the job engine and the console to the Windows
// integration, wired once at start-up before the scheduler runs.
#pragma once

namespace vw::app {

// SQL Server (the backup run's dumps and the console's connection test),
// open-file snapshots, disk-image jobs (the backup run, the check and the
// console's list of image versions) and the recovery-medium builder.
void registerHandoffs();

}  // namespace vw::app

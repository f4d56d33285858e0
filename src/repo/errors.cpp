/*
 * Defines the shared error values that the header declares, keeping their texts in one place.
 */
#include "repo/errors.h"

namespace vw::repo {

const Error ErrStopped = Error::Fixed("backup was stopped");
const Error ErrWrongPassword = Error::Fixed("the backup password is not correct");
const Error ErrNeedPassword = Error::Fixed("this backup is encrypted: a password is needed");
// Repo::Open also returns this when the configuration file exists but cannot be decoded.
const Error ErrNotRepo = Error::Fixed("no Vaultwick backup was found in this folder");
const Error ErrDamaged = Error::Fixed("backup data is damaged");
const Error ErrBusy =
    Error::Fixed("this backup is busy (another backup or maintenance is running on it)");

}  // namespace vw::repo

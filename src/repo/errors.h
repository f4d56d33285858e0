// The repository's fixed errors. Each is one value with its own identity:
// callers test them with vw::Is, which also sees them inside wrapping
// errors. The texts are what users see.
#pragma once

#include "base/error.h"

namespace vw::repo {

// "backup was stopped": a cancelled operation (also the mirror store's and
// restore orchestration's word for a cancelled task).
extern const Error ErrStopped;
// "the backup password is not correct"
extern const Error ErrWrongPassword;
// "this backup is encrypted: a password is needed"
extern const Error ErrNeedPassword;
// "no Vaultwick backup was found in this folder"
extern const Error ErrNotRepo;
// "backup data is damaged"
extern const Error ErrDamaged;
// "this backup is busy (another backup or maintenance is running on it)".
// The lock's "this backup is busy: <what> on <computer> since <time>" wraps
// it, so Is(err, ErrBusy) holds for every busy answer.
extern const Error ErrBusy;

}  // namespace vw::repo

// Blocks a check found missing or damaged, remembered in the repository
// until a backup stores them again ("bad-blocks" in the repository folder:
// one blob identifier per line, written with writeAtomic).
//
// A check that finds bad blobs calls rememberBadBlocks: a blob file whose
// content is wrong is set aside as "<identifier>.damaged" beside where it
// was (renamed, never deleted; a prune leaves such names alone), and every
// bad identifier is added to the list. The next backup takes no shortcut
// for a listed identifier: a file whose blobs include one is read again
// even when its size and time are unchanged, and such a chunk is written
// even where the previous point or a blob file of that name says it is
// held. The identifiers the backup stored are then taken off the list
// (forgetBadBlocks); the others stay until a backup meets their content.
//
// The caller holds the repository's lock (a check or a backup run).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "repo/blobid.h"

namespace vw::repo {

class Repo;

// The list's path in the repository folder.
std::string badBlocksPath(const Repo& r);

// The listed identifiers, sealed; no file is an empty set. A file that is
// too large (more than a few million identifiers) or holds anything but
// identifiers is an error.
Result<BlobSet> readBadBlocks(const Repo& r);

// Sets the blob files of `damaged` aside (a blob whose file is gone or
// cannot be renamed is passed over) and adds every identifier of `bad` and
// `damaged` to the list.
Status rememberBadBlocks(const Repo& r, const std::vector<BlobId>& bad,
                         const std::vector<BlobId>& damaged);

// Takes the identifiers of `stored` (sealed) off the list; the file goes
// when the list is empty.
Status forgetBadBlocks(const Repo& r, const BlobSet& stored);

}  // namespace vw::repo

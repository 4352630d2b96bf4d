// What a version 1 publication left, in the forms only that version wrote: outside the project, a
// version 1 record that named no backup but whose token ("mark") the backup folder it made holds in
// ".tarvix-mark"; in the project's "exports" folder, no record at all, only its backups with the marker
// files it wrote into them ("destination", "published", "preserved", "restored"). export_leftovers settles
// and names what is found here as it does its own publications; nothing here moves or removes anything.
// This file, its two calls in export_leftovers.cpp and the token's line in publication_records can go
// once no project a version 1 publication was made from can remain: then none of these forms is left to
// find.
// Thread-safety: stateless; it only looks.
#pragma once

#include <string>
#include <vector>

#include "platform/open_folder.hpp"
#include "project/export/publication_records.hpp"

namespace tarvix::project {

// For a version 1 record (`publication` with a token, its backup not recorded): the backup
// folders in `parent`, the folder beside the destination, that hold its token. Where exactly one does,
// it is taken as the record's backup (`publication.backup`, and `publication.unpublished` when that
// version called its earlier export preserved and never published) and none is returned; where several
// do, a token can be copied, so none is taken and their names are returned, sorted, to be named.
std::vector<std::string> find_earlier_backup(const platform::OpenFolder& parent, RecordedPublication& publication);

// The backups version 1 publications left in the project's "exports" folder that no record in `recorded`
// names, each in exactly that version's form (a real folder named as a backup, holding its record of the
// destination and nothing but what that version wrote there), as the publication it tells of, in the
// order of a walk by name; links are never followed, and the walk is bounded. Such a backup is the
// project's, settled as a recorded one is.
std::vector<RecordedPublication> earlier_backups_in_exports(const platform::OpenFolder& root,
                                                            const std::vector<RecordedPublication>& recorded);

}  // namespace tarvix::project

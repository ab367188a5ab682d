// Tar archives (ustar blocks, GNU flavour) and gzip for the attachments of an exchange.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qel {

/// Entry names "File_<n>" (lower-cased: file_1, ...), no index. 0, or -1 the archive cannot be
/// created, -2 a file's header cannot be made, -3 a file cannot be read, -5 the size is off.
/// A failed archive is deleted.
int writeTar(const std::string& archive, const std::vector<std::string>& paths);
/// Entry names from the files' base names, lower-cased, escaped and made unique (name1, ...);
/// `paths` receives the unique names. A name longer than the name field gives -2.
int writeTarNamed(const std::string& archive, std::vector<std::string>& paths);
/// As writeTarNamed, and a last entry "content.dat" lists the items in pairs, one line each:
/// "<first>|<second>\n", both lower-cased and escaped (an odd last item has an empty second).
/// The index goes through a file in the user's temporary folder, deleted afterwards; -4 when
/// it cannot be written.
int writeTarIndexed(const std::string& archive, std::vector<std::string>& paths);
/// The text of the index entry for these list items.
std::string indexText(const std::vector<std::string>& items);

/// Extracts every entry into `folder`, overwriting. The number of entries, or -1 the archive
/// cannot be opened, -2 a file cannot be written, -3 a null argument, -5 an empty name.
/// Entry names are made safe once: every "\ / : * ? " < > |" becomes "_", a name of dots only
/// has them turned into "_", and names are kept to 255 bytes; `names` receives these names,
/// the files as they lie inside `folder`. Nothing is ever written outside `folder`, and no
/// link is followed. The entries are unpacked into a private folder inside `folder` first and
/// moved in only once the whole archive has been read: a failure (-2 also when a name is taken
/// by a folder, a link or anything but a regular file) leaves `folder` as it was, files of the
/// same names included.
int readTar(const std::string& archive, const std::string& folder, std::vector<std::string>* names);

/// Whether the archive's entries are followed by its end (a block of zeros): an archive cut
/// after a whole entry has none. A header that names a size past the file's end counts as cut.
bool tarHasEnd(const std::string& archive);
/// Whether the file begins as a gzip stream does.
bool isGzipFile(const std::string& path);

/// Shows a text to the user (the caller's message box); given the text already formatted.
using TarNotice = void (*)(const std::string& text, void* context);
/// As readTar, but an existing file is never overwritten: the entry goes to "stem(k).ext" (or
/// "name(k)") with the smallest free k, and when `message` is given (a format with two %s: the
/// entry's name and the new path) it is formatted and handed to `notice`. `names` receives the
/// names the files have in the folder.
int readTarKeepingFiles(const std::string& archive, const std::string& folder, std::vector<std::string>* names,
                        const char* message = nullptr, TarNotice notice = nullptr, void* context = nullptr);

/// 0, -1 null argument, -2 the target cannot be written, 1 the source cannot be opened.
int gzipFile(const std::string& source, const std::string& target);
/// 0 (a source that is not gzip is copied through; one that cannot be opened leaves an empty
/// target), -2 the target cannot be written or the stream is damaged or ends early (no end
/// marker or check value), -3 it expands to more than `maxBytes`. A failure leaves no target.
int gunzipFile(const std::string& source, const std::string& target,
               std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

/// The escaping of entry names and index lines, and its reverse.
std::string escapeName(const std::string& text);
std::string unescapeName(const std::string& text);

} // namespace qel

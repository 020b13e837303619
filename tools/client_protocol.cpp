// SPDX-License-Identifier: MIT
// The client device's half of the protocol, over a Connection: each
// exchange, fetching a range, and finding a file's size from its listing.
#include "client_side.h"

#include <algorithm>
#include <cstring>

namespace client_side {

namespace {

// Takes exactly one byte off the link, even when it is the wrong one, so a mismatch leaves the
// stream one byte further on and the session cannot simply be retried from there.
Status expect_ack(Connection& link) {
    uint8_t byte = 0;
    Status status = link.read_exact(&byte, 1);
    if (!status) return status;
    if (byte != ANS_READY)
        return failure(formatted("expected the acknowledge byte %02X, got %02X", ANS_READY, byte));
    return {};
}

// Sends a command byte and takes its acknowledge.
Status command(Connection& link, uint8_t command_byte) {
    Status status = link.write_exact(&command_byte, 1);
    if (!status) return status;
    return expect_ack(link);
}

// A command whose acknowledge is followed by a 0-padded text field; a text
// that does not fit is refused before anything is sent.
Status command_with_field(Connection& link, uint8_t command_byte, const std::string& text,
                          size_t field_size) {
    // Each step runs only if the one before it succeeded, so the first failure is the one
    // returned, and the field goes out only once the server has acknowledged the command byte.
    std::vector<uint8_t> field;
    Status status = text_field(text, field_size, field);
    if (status) status = command(link, command_byte);
    if (status) status = link.write_exact(field.data(), field.size());
    return status;
}

// Requests carry no command byte and get no acknowledge: the caller must read exactly size bytes
// next, or nothing for size 0, which unlocks. put_le32 fixes the byte order whatever the host's
// is.
Status send_request(Connection& link, uint32_t offset, uint32_t size) {
    read_request request{};
    put_le32(request.offset, offset);
    put_le32(request.size, size);
    return link.write_exact(&request, sizeof request);
}

} // namespace

Status decode_entry(const file_entry& record, Entry& entry, bool& end) {
    static const file_entry zero_entry{};
    // The whole record is compared, not just its path, so an empty path beside a non-zero size or
    // flag is reported as a broken record below instead of silently ending the listing.
    end = std::memcmp(&record, &zero_entry, sizeof record) == 0;
    // Resetting first means that a caller reusing one Entry never sees the previous record's
    // values after an end or a failure.
    entry = Entry{};
    if (end) return {};
    const char* path = reinterpret_cast<const char*>(record.path);
    // The path comes from the link and may lack its 0 byte, so the search is bounded by the field;
    // a length equal to ENTRY_PATH_SIZE means that none was found.
    size_t length = strnlen(path, ENTRY_PATH_SIZE);
    if (length == ENTRY_PATH_SIZE) return failure("entry path has no 0 byte");
    if (length == 0) return failure("entry has an empty path but is not the zero record");
    for (size_t i = length; i < ENTRY_PATH_SIZE; ++i)
        if (record.path[i] != 0) return failure("entry path has bytes after its 0 byte");
    uint32_t flag = get_le32(record.is_dir);
    if (flag > 1) return failure(formatted("entry directory flag is %u, not 0 or 1", flag));
    if (get_le32(record.reserved) != 0) return failure("entry reserved word is not 0");
    entry.path.assign(path, length);
    // A negative size passes here, since directories and files share this decoding; find_file_size
    // refuses it for the file it looks up.
    entry.size = static_cast<int32_t>(get_le32(record.size));
    entry.is_dir = flag == 1;
    return {};
}

Status text_field(const std::string& text, size_t field_size, std::vector<uint8_t>& field) {
    if (text.find('\0') != std::string::npos) return failure("a path cannot hold a 0 byte");
    // Equality is refused too, because the 0 byte needs a place: an 8-byte field takes a text of 7
    // bytes but not one of 8.
    if (text.size() >= field_size)
        return failure(
            formatted("a path of %zu bytes does not fit the %zu-byte field with its 0 byte",
                      text.size(), field_size));
    field.assign(field_size, 0);
    std::memcpy(field.data(), text.data(), text.size());
    return {};
}

Status probe(Connection& link) {
    return with_context("probe", command(link, CMD_READY));
}

Status open_path(Connection& link, const std::string& path) {
    return with_context("open path",
                        command_with_field(link, CMD_OPEN_PATH, path, PATH_FIELD_SIZE));
}

// When the command or the read fails, entry and end keep the values the caller gave them, so end
// means something only if the status is ok.
Status read_entry(Connection& link, Entry& entry, bool& end) {
    file_entry record{};
    Status status = command(link, CMD_READ_ENTRY);
    if (status) status = link.read_exact(&record, sizeof record);
    if (status) status = decode_entry(record, entry, end);
    return with_context("read entry", status);
}

Status list_directory(Connection& link, const std::string& path, std::vector<Entry>& entries) {
    entries.clear();
    Status status = open_path(link, path);
    while (status) {
        Entry entry;
        bool end = false;
        status = read_entry(link, entry, end);
        if (!status || end) break;
        // Checked after a record has been read and found not to be the end, so a listing of
        // exactly MAX_CACHED_FILES entries still gets its zero record consumed and succeeds; one
        // more record fails.
        if (entries.size() == MAX_CACHED_FILES)
            return failure(formatted("listing: more than %zu entries, more than a listing holds",
                                     MAX_CACHED_FILES));
        entries.push_back(entry);
    }
    // The server ends itself, after the acknowledge, when it cannot list the
    // directory: which transfer then finds the link closed varies.
    if (status.link_closed)
        status.error = "the server closed the link while listing " + path +
                       ": that usually means it could not list " + path + " (see its log)";
    return status;
}

Status serve_file(Connection& link, const std::string& name) {
    return with_context("serve file",
                        command_with_field(link, CMD_SERVE_FILE, name, NAME_FIELD_SIZE));
}

Status lock_file(Connection& link) {
    return with_context("lock file", command(link, CMD_LOCK_FILE));
}

namespace {

std::string request_context(uint32_t offset, uint32_t size) {
    return formatted("read request at offset %08X, size %u", offset, size);
}

// One request, its reply passed to sink in pieces of at most buffer's size.
Status fetch_request(Connection& link, uint32_t offset, uint32_t size, std::vector<uint8_t>& buffer,
                     const DataSink& sink) {
    // buffer must not be empty, or piece would stay 0 and the loop would never finish; fetch_range
    // sees to that. When sink fails, the rest of the reply stays unread on the link.
    Status status = send_request(link, offset, size);
    for (uint32_t left = size; status && left != 0;) {
        auto piece = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
        status = link.read_exact(buffer.data(), piece);
        if (status) status = sink(buffer.data(), piece);
        left -= piece;
    }
    return with_context(request_context(offset, size), status);
}

} // namespace

Status read_range(Connection& link, uint32_t offset, uint32_t size, uint8_t* data) {
    if (size == 0)
        return with_context(request_context(offset, size),
                            failure("a request of size 0 would unlock"));
    Status status = send_request(link, offset, size);
    if (status) status = link.read_exact(data, size);
    return with_context(request_context(offset, size), status);
}

// No reply is awaited, so an ok status says that the request was written, not that the server has
// acted on it.
Status unlock_file(Connection& link) {
    return with_context("unlock file", send_request(link, 0, 0));
}

Status check_range(uint64_t offset, uint64_t size) {
    if (offset > LAST_OFFSET)
        return failure(formatted("offset %llu is past %llu, the last one a request names",
                                 static_cast<unsigned long long>(offset),
                                 static_cast<unsigned long long>(LAST_OFFSET)));
    // Written as a subtraction because offset + size could wrap around 64 bits. The difference
    // cannot wrap, as offset is at most LAST_OFFSET here. At offset 0xFFFFFFFF the largest size
    // accepted is 0xFFFFFFFF.
    if (size > FURTHEST_END - offset)
        return failure(formatted("the range ends past byte %llu, the furthest that a request "
                                 "(a 32-bit offset and a 32-bit size) reaches",
                                 static_cast<unsigned long long>(FURTHEST_END)));
    return {};
}

// With offset 0xFFFFFFF0, 100 bytes remaining and a request_size of 64, the first request is cut
// to 15 bytes so that the next starts at exactly 0xFFFFFFFF; that one takes the remaining 85 at
// once, although this exceeds request_size. check_range guarantees that such a rest fits in 32
// bits.
uint32_t next_request_size(uint64_t offset, uint64_t remaining, uint32_t request_size) {
    if (offset == LAST_OFFSET) return static_cast<uint32_t>(remaining);
    return static_cast<uint32_t>(
        std::min({remaining, uint64_t{request_size}, LAST_OFFSET - offset}));
}

// The arguments are checked before anything is sent. An empty range still locks and unlocks,
// without a request between. For 10 bytes and a request_size of 4, the requests are 4, 4 and 2
// bytes.
Status fetch_range(Connection& link, uint64_t offset, uint64_t size, uint32_t request_size,
                   const DataSink& sink) {
    if (request_size == 0) return failure("the request size must not be 0");
    Status status = check_range(offset, size);
    if (status) status = lock_file(link);
    // Read after lock_file, so that its acknowledge byte is not mistaken for the start of a reply
    // when a timeout is explained below.
    const uint64_t received_before_replies = link.bytes_received();
    // A reply is read in pieces of at most 1 MiB, however large the request.
    std::vector<uint8_t> buffer(
        static_cast<size_t>(std::min({size, uint64_t{request_size}, uint64_t{1} << 20})));
    while (status && size != 0) {
        uint32_t piece = next_request_size(offset, size, request_size);
        status = fetch_request(link, static_cast<uint32_t>(offset), piece, buffer, sink);
        // After a request at LAST_OFFSET this goes beyond 32 bits, but size is then 0 and the loop
        // ends before offset is narrowed again.
        offset += piece;
        size -= piece;
    }
    // A server that could not open the file answers requests with nothing;
    // one byte of a reply shows that it did open it.
    if (status.timed_out && link.bytes_received() == received_before_replies)
        status.error += " (the server sends no data while it cannot open the file)";
    // Skipped after a failure, when part of a reply may still be unread: the link is then left in
    // the middle of an exchange, and further commands on it would read leftover bytes as their
    // answers.
    if (status) status = unlock_file(link);
    return status;
}

// The probe is written directly rather than through command(), because its acknowledge must be
// read together with whatever else arrives. A surplus byte from an earlier exchange comes first
// and pushes the acknowledge to second place, so it shows up as a wrong first byte or as a second
// byte.
Status end_in_step(Connection& link) {
    Status status = link.write_exact(&CMD_READY, 1);
    if (status) status = link.finish_sending();
    // The acknowledge, then the close; a second byte is already proof enough.
    uint8_t bytes[2] = {};
    size_t count = 0;
    // One byte per read keeps count exact when the link closes. The loop leaves either a failed
    // status with count 0 or 1, or an ok status with count 2.
    while (status && count < sizeof bytes) {
        status = link.read_exact(&bytes[count], 1);
        if (status) ++count;
    }
    // The single way to succeed: one correct byte, then a second read that fails because the
    // server closed its end. Here that failure is the wanted result.
    if (count == 1 && bytes[0] == ANS_READY && status.link_closed) return {};
    if (count == 0) return with_context("closing probe", status);
    // Tested before the timeout, so that a wrong byte is reported as such however the second read
    // ended.
    if (count >= 1 && bytes[0] != ANS_READY)
        return failure(formatted("closing probe: expected the acknowledge byte %02X, got %02X, "
                                 "so the server is out of step",
                                 ANS_READY, bytes[0]));
    if (count == 2)
        return failure(formatted("closing probe: the server sent more than its acknowledge "
                                 "(%02X %02X), so it is out of step: it sent bytes that were "
                                 "not asked for",
                                 bytes[0], bytes[1]));
    if (status.timed_out)
        return failure(formatted("closing probe: the server did not close the link within %g s "
                                 "of the client hanging up, so that it sent no byte more than "
                                 "was asked is not shown",
                                 link.timeout_ms() / 1000.0));
    // What is left is a correct acknowledge followed by a read that failed for a reason other than
    // a close or a timeout.
    return with_context("closing probe", status);
}

namespace {

bool is_separator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

// The length of a Windows path's root: "C:\" (3), "\\host\share\" (through
// its last separator); the whole path when it names only a share.
size_t windows_root_length(const std::string& path) {
    // Needs a path that is_windows_path accepts, which guarantees at least two characters.
    if (path[1] == ':') return 3;
    size_t host_end = path.find_first_of("/\\", 2);
    // In "\\host\share\d" the separators after the host and the share are at 6 and 12, so the root
    // is 13 long. Without the second one the whole path is root, and listing_of_parent then finds
    // no last name.
    size_t share_end =
        host_end == std::string::npos ? host_end : path.find_first_of("/\\", host_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
}

} // namespace

bool is_windows_path(const std::string& path) {
    // The length test comes first so that the indexing stays in bounds. "C:a" is not taken as a
    // Windows path, since no separator follows the colon.
    bool drive = path.size() >= 3 && path[1] == ':' && is_separator(path[2], true) &&
                 ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || path.rfind("\\\\", 0) == 0;
}

Status listing_of_parent(const std::string& file, std::string& parent, std::string& listed_as) {
    const bool windows = is_windows_path(file);
    const size_t root = windows ? windows_root_length(file) : 0;
    // Walks back to the first byte of the last name, but never into the root, so a share name is
    // not taken for a file. For "a/b" it stops at 2, giving the parent "a".
    size_t name_at = file.size();
    while (name_at > root && !is_separator(file[name_at - 1], windows))
        --name_at;
    if (name_at == file.size()) return failure("'" + file + "' does not name a file");
    if (name_at == 0)
        parent = ".";
    else if (name_at == 1 || name_at == root)
        parent = file.substr(0, name_at); // a root keeps its separator: "/", "C:\"
    else
        parent = file.substr(0, name_at - 1);
    // entry_named compares byte for byte, so the separator must be the '/' the server joins with,
    // even after a root or in a path written with '\'.
    listed_as = parent + "/" + file.substr(name_at);
    return {};
}

namespace {

// The pointer leads into entries and is valid only until that vector is changed or listed into
// again.
const Entry* entry_named(const std::vector<Entry>& entries, const std::string& path) {
    for (const Entry& entry : entries)
        if (entry.path == path) return &entry;
    return nullptr;
}

// For a relative Windows path such as "data\sub\a.txt", which names no entry
// of its listing as a Linux name would: each folder it passes through, taken
// from the listing before as a directory, is listed in turn, so that the
// server is never asked for a directory it has not just shown to exist.
// Gives the entry of the last name, or nullptr.
const Entry* walk_backslashes(Connection& link, std::string folder, const std::string& rest,
                              std::vector<Entry>& entries, Status& status) {
    // From folder "." and rest "data\sub\a.txt", with entries holding the listing of ".", this
    // finds "./data" and lists it, finds "./data/sub" and lists it, then looks up
    // "./data/sub/a.txt".
    size_t from = 0;
    for (size_t at; (at = rest.find('\\', from)) != std::string::npos; from = at + 1) {
        const Entry* dir = entry_named(entries, folder + "/" + rest.substr(from, at - from));
        // Returns nullptr with status still ok, which the caller reports as a file not found; a
        // failed listing below also returns nullptr but leaves the failure in status.
        if (dir == nullptr || !dir->is_dir) return nullptr;
        // The name is copied out before the next listing, which clears entries and with it the
        // record that dir points to.
        folder = dir->path;
        status = list_directory(link, folder, entries);
        if (!status) return nullptr;
    }
    return entry_named(entries, folder + "/" + rest.substr(from));
}

} // namespace

Status find_file_size(Connection& link, const std::string& file, ListedSize& listed) {
    std::string parent, listed_as;
    Status status = listing_of_parent(file, parent, listed_as);
    std::vector<Entry> entries;
    if (status) status = list_directory(link, parent, entries);
    if (!status) return status;
    const Entry* entry = entry_named(entries, listed_as);
    const std::string name = listed_as.substr(parent.size() + 1);
    std::vector<Entry> walked;
    // Tried only after the direct lookup, so a file whose name really contains '\' is found first.
    if (entry == nullptr && !is_windows_path(file) && name.find('\\') != std::string::npos) {
        // The walk overwrites the listing it is given, so it gets a copy: entries must still
        // describe parent for the message at the end. walked is declared outside this block
        // because entry may point into it.
        walked = entries;
        entry = walk_backslashes(link, parent, name, walked, status);
        if (!status) return status;
    }
    if (entry != nullptr) {
        if (entry->is_dir) return failure(file + " is a directory");
        if (entry->size < 0)
            return failure(formatted("%s is listed with size %d, which is no size", file.c_str(),
                                     entry->size));
        listed.size = static_cast<uint64_t>(entry->size);
        listed.at_cap = entry->size == SIZE_CAP;
        return {};
    }
    std::string why = "the listing of " + parent + " does not hold it";
    if (entries.size() == MAX_CACHED_FILES)
        why += formatted(" (it holds %zu entries, the most a listing carries; %s may hold more)",
                         MAX_CACHED_FILES, parent.c_str());
    return failure("cannot find the size of " + file + ": " + why);
}

} // namespace client_side

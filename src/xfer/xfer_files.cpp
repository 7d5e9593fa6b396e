// The machine's own files and folders behind the transfer engines' file interface.
#include "platform/pathio.h"
#include "platform/process.h"
#include "xfer/xfer_io.h"

namespace ost {

namespace {

// Ties one open DirSearch to the XferFolder interface. The object owns the search from
// construction on and closes it in its destructor, so a walk that stops early releases it just by
// dropping the folder.
class DiskFolder : public XferFolder {
public:
    explicit DiskFolder(DirSearch* search) : search_(search) {}
    ~DiskFolder() override { dir_search_close(search_); }
    // A copy would hold the same search pointer, and the second destructor would close it again.
    DiskFolder(const DiskFolder&) = delete;
    DiskFolder& operator=(const DiskFolder&) = delete;
    bool next(DirFound* found) override { return dir_search_next(search_, found); }

private:
    DirSearch* search_;
};

}  // namespace

std::unique_ptr<XferFolder> XferFiles::search(const char* dir, const char* pattern) {
    DirSearch* s = dir_search_open(dir, pattern);
    // Passes the failed open on as null, so a DiskFolder made here holds a real search; callers
    // must test the result before calling next.
    if (!s) return nullptr;
    return std::make_unique<DiskFolder>(s);
}

bool XferFiles::status(const char* path, uint64_t* size, std::time_t* mtime) {
    return file_status(path, size, mtime);
}

bool XferFiles::is_regular(const char* path) {
    return platform::file_kind(path) == platform::FileKind::Regular;
}

bool XferFiles::set_mtime(const char* path, std::time_t mtime) { return file_set_mtime(path, mtime); }

bool XferFiles::set_mode(const char* path, unsigned mode) { return file_set_mode(path, mode); }

// The name left in temp is what ties the three calls together: hand it to commit_replacement to
// put the file in place, or to drop_replacement to give it up.
int XferFiles::open_replacement(const char* path, std::FILE** out, std::string* temp) {
    return platform::open_replacement(path, out, temp);
}

int XferFiles::commit_replacement(const std::string& temp, const char* path) {
    return platform::commit_replacement(temp, path);
}

void XferFiles::drop_replacement(const std::string& temp) { platform::drop_replacement(temp); }

bool XferFiles::examine(const char* path, bool follow, platform::PathInfo* info) {
    return platform::path_info(path, follow, info);
}

std::string XferFiles::real_path(const char* path) { return platform::real_path(path); }

bool XferFiles::may_write(const char* path) { return platform::may_write(path); }

bool XferFiles::list(const char* dir, std::vector<std::string>* names) { return platform::list_folder(dir, names); }

int XferFiles::open_read(const char* path, std::FILE** out, platform::PathInfo* info) {
    return platform::open_read(path, out, info);
}

int XferFiles::create_new(const char* path, unsigned mode, std::FILE** out) {
    return platform::create_new(path, mode, out);
}

// The stream is gone even when an error comes back, so the caller must not close it again.
int XferFiles::sync_close(std::FILE* f) { return platform::sync_close(f); }

// Unlike set_mode, the umask is not taken off here; a caller wanting that applies creation_mask
// itself, e.g. 0666 with mask 022 gives 0644.
bool XferFiles::set_permissions(const char* path, unsigned mode) { return platform::set_permissions(path, mode); }

bool XferFiles::set_times(const char* path, std::time_t atime, std::time_t mtime) {
    return platform::set_times(path, atime, mtime);
}

int XferFiles::rename_over(const char* from, const char* to) { return platform::rename_over(from, to); }

bool XferFiles::remove(const char* path) { return platform::remove_file(path); }

unsigned XferFiles::creation_mask() { return platform::creation_mask(); }

// The process id stays the same for the whole run, so it cannot tell two temporaries of one
// process apart.
unsigned XferFiles::process_tag() { return platform::process_id(); }

}  // namespace ost

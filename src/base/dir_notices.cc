#include "base/dir_notices.h"

#include "base/self_pid.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qordep {

bool notices_see_every_change(int dir_fd) {
    struct statfs sf;
    if (fstatfs(dir_fd, &sf) != 0) return false;
    switch (static_cast<std::uint32_t>(sf.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x52654973:  // reiserfs
        case 0x3153464A:  // jfs
        case 0x3434:      // nilfs2
        case 0x4D44:      // vfat, msdos
        case 0x2011BAB0:  // exfat
        case 0x7366746E:  // ntfs3
        case 0x794C7630:  // overlayfs
            return true;
        default:
            return false;
    }
}

void DirNotices::all_gone(const Handler* handler) {
    if (handler) (*handler)(-1, IN_IGNORED, {});
}

bool DirNotices::own_process(const Handler* handler) {
    const int pid = self_pid();
    if (pid == pid_) return true;
    const bool inherited = pid_ != 0 && (fd_ || disabled_);
    pid_ = pid;
    if (!inherited) return true;
    // The parent's queue stays open for the parent: only this copy goes.
    fd_.reset();
    disabled_ = false;
    // The owner learns of it at its next drain if not now: until then it may
    // hold watches of the parent's queue.
    if (handler)
        all_gone(handler);
    else
        loss_untold_ = true;
    return false;
}

int DirNotices::watch(int dir_fd, std::uint32_t mask) {
    own_process(nullptr);
    if (disabled_ || !notices_see_every_change(dir_fd)) return -1;
    if (!fd_) {
        fd_ = above_stdio(UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
        if (!fd_) {
            disabled_ = true;
            return -1;
        }
    }
    // Through the open descriptor, so that the watch is on the very
    // directory the caller lists, whatever happens to its path meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    return ::inotify_add_watch(fd_.get(), self.c_str(), mask | IN_ONLYDIR);
}

void DirNotices::unwatch(int wd) {
    if (fd_ && wd >= 0 && own_process(nullptr)) ::inotify_rm_watch(fd_.get(), wd);
}

void DirNotices::drain(const Handler& handler) {
    if (!own_process(&handler)) return;
    if (loss_untold_) {
        loss_untold_ = false;
        all_gone(&handler);
    }
    if (!fd_) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            fd_.reset();
            disabled_ = true;
            all_gone(&handler);
            return;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            // The kernel pads a name with NULs to its slot.
            const std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
            handler(ev->mask & IN_Q_OVERFLOW ? -1 : ev->wd, ev->mask, name);
            at += ssize_t(sizeof(struct inotify_event) + ev->len);
        }
        // A read stops early only at the end of the queue or before a
        // notice too long for the room left: with room for the longest,
        // the queue was empty, and asking again would only say so.
        if (sizeof buf - std::size_t(n) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
    }
}

void DirNotices::reset() {
    fd_.reset();
    disabled_ = false;
    loss_untold_ = false;
    pid_ = self_pid();
}

}  // namespace qordep

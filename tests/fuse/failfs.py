#!/usr/bin/python3
# A FUSE file system that shows the files of one folder and fails chosen calls on them, as a
# failing disk or a file server would: reads that touch a byte range fail with EIO, and fsync
# fails with EIO a given number of times. With --bad-rereads, reads that touch the range fail
# only once a read of that file has touched it before: a tool that reads a file twice fails on
# the second pass alone. With --hide-sizes every file says it holds no bytes yet gives its bytes
# all the same, as the kernel's own files do; with --slow-reads every read takes at least the
# seconds given, as on a slow disk. The tests mount it and run the tool on its files.
#
#   failfs.py BACKING MOUNTPOINT [--bad-reads START:END] [--bad-rereads START:END] [--bad-syncs N]
#             [--hide-sizes] [--slow-reads SECONDS]
import argparse
import errno
import os
import time

import fusepy as fuse


class FailFS(fuse.Operations):
    def __init__(self, backing, badreads, badrereads, badsyncs, hidesizes, slowreads):
        self.backing, self.badreads, self.badsyncs = backing, badreads, badsyncs
        self.badrereads, self.touched = badrereads, set()
        self.hidesizes, self.slowreads = hidesizes, slowreads

    def real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        keys = ("st_mode", "st_size", "st_uid", "st_gid", "st_nlink", "st_atime", "st_mtime",
                "st_ctime")
        attrs = {k: getattr(st, k) for k in keys}
        if self.hidesizes:
            attrs["st_size"] = 0
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def read(self, path, size, offset, fh):
        start, end = self.badreads
        if offset < end and offset + size > start:
            raise fuse.FuseOSError(errno.EIO)
        start, end = self.badrereads
        if offset < end and offset + size > start:
            if path in self.touched:
                raise fuse.FuseOSError(errno.EIO)
            self.touched.add(path)
        if self.slowreads:
            time.sleep(self.slowreads)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def fsync(self, path, datasync, fh):
        if self.badsyncs > 0:
            self.badsyncs -= 1
            raise fuse.FuseOSError(errno.EIO)
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backing")
    ap.add_argument("mountpoint")
    ap.add_argument("--bad-reads", default="0:0")
    ap.add_argument("--bad-rereads", default="0:0")
    ap.add_argument("--bad-syncs", type=int, default=0)
    ap.add_argument("--hide-sizes", action="store_true")
    ap.add_argument("--slow-reads", type=float, default=0)
    a = ap.parse_args()
    span = lambda text: tuple(int(v, 0) for v in text.split(":"))
    # direct_io: every read reaches the file system as the tool makes it, not through the cache.
    fuse.FUSE(FailFS(a.backing, span(a.bad_reads), span(a.bad_rereads), a.bad_syncs,
                     a.hide_sizes, a.slow_reads), a.mountpoint, foreground=True, direct_io=True)


main()

"""A FUSE file system that never answers: it completes the kernel's handshake, then leaves every
request waiting, as a mount over a dead network link does. Run as root:

    python3 stalled_fuse.py MOUNTPOINT

It prints "mounted" once the mount is in place and runs until it is killed; `umount -l` then
ends whatever still waits on it. No library is needed: the kernel's protocol is spoken on
/dev/fuse directly.
"""
import ctypes
import os
import struct
import sys

FUSE_INIT = 26


def main(target):
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"stalled", target.encode(), b"fuse", 0, options) != 0:
        sys.exit(f"mount failed: {os.strerror(ctypes.get_errno())}")
    print("mounted", flush=True)
    while True:
        try:
            request = os.read(fd, 1 << 20)
        except OSError:
            return  # unmounted
        _length, opcode, unique = struct.unpack_from("<IIQ", request)
        if opcode != FUSE_INIT:
            continue  # left unanswered: the caller waits
        _major, _minor, readahead, _flags = struct.unpack_from("<IIII", request, 40)
        init_out = struct.pack("<IIIIHHIIHHI", 7, 31, readahead, 0, 12, 10, 4096, 0, 0, 0, 0)
        init_out += bytes(28)
        os.write(fd, struct.pack("<IiQ", 16 + len(init_out), 0, unique) + init_out)


if __name__ == "__main__":
    main(sys.argv[1])

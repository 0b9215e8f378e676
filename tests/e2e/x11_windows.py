"""A real X client with several top-level windows in one process, for the end-to-end tests.

    python3 x11_windows.py COUNT CLASS [--instance NAME] [--gtk-id ID] [--net-wm-pid PID]
                           [--same-id-as WINDOW]

Opens COUNT windows whose WM_CLASS class is CLASS (and instance NAME, else "helper<i>"),
optionally declaring a GTK application id and a _NET_WM_PID (which need not be its own), prints
their ids one per line, and keeps them open until its standard input ends; lines on standard
input ("title TEXT", "class CLASS") change every window's title or class. With --same-id-as, it
first takes the server's client slot that WINDOW's client had (the server hands out the lowest
free slot, so it opens connections until it gets that one), and its first window then gets
WINDOW's id. It speaks to the server through libxcb with ctypes, so it needs no toolkit.
"""
import argparse
import ctypes
import struct
import sys

xcb = ctypes.CDLL("libxcb.so.1")
xcb.xcb_connect.restype = ctypes.c_void_p
xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
xcb.xcb_get_setup.restype = ctypes.c_void_p
xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]


class ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint32)), ("rem", ctypes.c_int),
                ("index", ctypes.c_int)]


xcb.xcb_setup_roots_iterator.restype = ScreenIterator
xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
xcb.xcb_generate_id.restype = ctypes.c_uint32
xcb.xcb_generate_id.argtypes = [ctypes.c_void_p]
xcb.xcb_create_window.restype = ctypes.c_uint
xcb.xcb_create_window.argtypes = [
    ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int16,
    ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16,
    ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]
xcb.xcb_intern_atom.restype = ctypes.c_uint
xcb.xcb_intern_atom.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_char_p]
xcb.xcb_intern_atom_reply.restype = ctypes.POINTER(ctypes.c_uint32)
xcb.xcb_intern_atom_reply.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
xcb.xcb_change_property.restype = ctypes.c_uint
xcb.xcb_change_property.argtypes = [
    ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
    ctypes.c_uint8, ctypes.c_uint32, ctypes.c_void_p]
xcb.xcb_map_window.restype = ctypes.c_uint
xcb.xcb_map_window.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
xcb.xcb_flush.argtypes = [ctypes.c_void_p]

ATOM_STRING = 31
ATOM_CARDINAL = 6
ATOM_WM_NAME = 39
ATOM_WM_CLASS = 67


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("wm_class")
    parser.add_argument("--instance")
    parser.add_argument("--gtk-id")
    parser.add_argument("--net-wm-pid", type=int)
    parser.add_argument("--same-id-as", type=int)
    args = parser.parse_args()

    def connect():
        conn = xcb.xcb_connect(None, None)
        if xcb.xcb_connection_has_error(conn):
            sys.exit("x11_windows: cannot connect to the X display named by DISPLAY")
        return conn

    def id_base_and_mask(conn):
        # xcb_setup_t: status, pad, two versions, length, release number, then the client's
        # resource id base and mask.
        setup = ctypes.cast(xcb.xcb_get_setup(conn), ctypes.POINTER(ctypes.c_uint32))
        return setup[3], setup[4]

    conn = connect()
    held = []  # connections that fill lower free slots, open until the end
    if args.same_id_as is not None:
        for _ in range(256):
            base, mask = id_base_and_mask(conn)
            if args.same_id_as & ~mask == base:
                break
            held.append(conn)
            conn = connect()
        else:
            sys.exit("x11_windows: the server did not hand out the slot of the window asked for")
    screen = xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(conn)).data
    root = screen[0]

    def atom(name):
        cookie = xcb.xcb_intern_atom(conn, 0, len(name), name.encode())
        reply = xcb.xcb_intern_atom_reply(conn, cookie, None)
        return reply[2]  # response_type/pad/sequence, length, then the atom

    utf8 = atom("UTF8_STRING")

    def set_property(window, name_atom, type_atom, fmt, data):
        count = len(data) // (fmt // 8)
        buf = ctypes.create_string_buffer(data, len(data))
        xcb.xcb_change_property(conn, 0, window, name_atom, type_atom, fmt, count, buf)

    ids = []
    for i in range(args.count):
        window = xcb.xcb_generate_id(conn)
        xcb.xcb_create_window(conn, 0, window, root, 40 + 260 * i, 60, 240, 160, 0, 1, 0, 0, None)
        set_property(window, ATOM_WM_CLASS, ATOM_STRING, 8, f"{args.instance or f'helper{i}'}\0{args.wm_class}\0".encode())
        set_property(window, ATOM_WM_NAME, ATOM_STRING, 8, f"Window {i} caf\xe9".encode("latin-1"))
        set_property(window, atom("_NET_WM_NAME"), utf8, 8, f"Window {i} café".encode())
        if args.gtk_id:
            set_property(window, atom("_GTK_APPLICATION_ID"), utf8, 8, args.gtk_id.encode())
        if args.net_wm_pid is not None:
            set_property(window, atom("_NET_WM_PID"), ATOM_CARDINAL, 32,
                         struct.pack("=I", args.net_wm_pid))
        xcb.xcb_map_window(conn, window)
        ids.append(window)
    xcb.xcb_flush(conn)
    for window in ids:
        print(window, flush=True)
    # Each line of standard input changes every window: "title TEXT" or "class CLASS", in order.
    for line in sys.stdin:
        command, _, value = line.rstrip("\n").partition(" ")
        for i, window in enumerate(ids):
            if command == "title":
                set_property(window, atom("_NET_WM_NAME"), utf8, 8, value.encode())
            elif command == "class":
                set_property(window, ATOM_WM_CLASS, ATOM_STRING, 8, f"helper{i}\0{value}\0".encode())
        xcb.xcb_flush(conn)
    del held


if __name__ == "__main__":
    main()

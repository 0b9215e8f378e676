// Tells the strimlet observer which window is in front. GNOME Shell gives other programs no way
// to learn the focused window and its process under Wayland, so this extension, running inside
// the shell, publishes exactly that on the session bus and nothing more. This variant is for
// GNOME Shell 45 and later (ES modules); the one for 43 and 44 holds the same code with classic
// imports: change both together.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const BUS_NAME = 'org.strimlet.FrontWindow';
const OBJECT_PATH = '/org/strimlet/FrontWindow';
// One read-only property; GLib signals each change with PropertiesChanged, so the observer
// never has to ask twice.
const INTERFACE_XML = `
<node>
  <interface name="org.strimlet.FrontWindow1">
    <!-- The focused window: process id (0 when unknown), WM class (a Wayland client's app id),
         GTK application id, sandboxed application id (Flatpak), title. Process id 0 and empty
         texts when no window has the focus. -->
    <property name="Window" type="(issss)" access="read"/>
  </interface>
</node>`;
const WINDOW_SIGNATURE = '(issss)';
// The window's own changes that alter what is published.
const WATCHED = ['title', 'wm-class', 'gtk-application-id'];

function describe(window) {
    if (!window)
        return [0, '', '', '', ''];
    return [
        Math.max(window.get_pid(), 0),
        window.get_wm_class() ?? '',
        window.get_gtk_application_id() ?? '',
        window.get_sandboxed_app_id() ?? '',
        window.get_title() ?? '',
    ];
}

class FrontWindowExport {
    constructor() {
        this._window = null;
        this._windowSignals = [];
        this._value = describe(null);
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        // The name is taken after the object exists, so whoever sees the name can read it.
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._focusSignal = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
    }

    destroy() {
        global.display.disconnect(this._focusSignal);
        this._unwatch();
        Gio.bus_unown_name(this._nameId);
        this._exported.unexport();
        this._exported = null;
    }

    // Read by GLib for org.freedesktop.DBus.Properties.Get and GetAll.
    get Window() {
        return this._value;
    }

    _follow() {
        this._unwatch();
        this._window = global.display.focus_window;
        if (this._window) {
            this._windowSignals = WATCHED.map(property =>
                this._window.connect(`notify::${property}`, () => this._update()));
        }
        this._update();
    }

    _unwatch() {
        for (const id of this._windowSignals)
            this._window.disconnect(id);
        this._windowSignals = [];
        this._window = null;
    }

    _update() {
        const value = describe(this._window);
        if (value.every((member, i) => member === this._value[i]))
            return;
        this._value = value;
        this._exported.emit_property_changed('Window', new GLib.Variant(WINDOW_SIGNATURE, value));
    }
}

export default class FrontWindowExtension extends Extension {
    enable() {
        this._export = new FrontWindowExport();
    }

    disable() {
        this._export.destroy();
        this._export = null;
    }
}

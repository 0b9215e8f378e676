// Test only: lets the end-to-end tests bring a window to the front by its id, as a user's click
// would, and leave the overview so windows take the focus. The shipped extension only reports.
/* exported init */
const {Gio} = imports.gi;
const Main = imports.ui.main;

const INTERFACE_XML = `
<node>
  <interface name="org.strimlet.tests.Focus">
    <!-- Activates the first window whose GTK application id or WM class equals app_id;
         false when there is none. -->
    <method name="Activate">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="b" name="found" direction="out"/>
    </method>
  </interface>
</node>`;

class Helper {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, '/org/strimlet/tests/Focus');
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session,
            'org.strimlet.tests.Focus', Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._nameId);
        this._exported.unexport();
    }

    Activate(appId) {
        const window = global.get_window_actors().map(actor => actor.meta_window).find(w =>
            w.get_gtk_application_id() === appId || w.get_wm_class() === appId);
        if (!window)
            return false;
        Main.overview.hide();
        Main.activateWindow(window);
        return true;
    }
}

function init() {
    return new Helper();
}

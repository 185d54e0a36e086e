// The Host Runtime of this installation (test fixture): the launcher stand-in names this script in
// shared-host-ready.json.

// The Web service of this installation (test fixture): the launcher stand-in names this script in
// web-service-ready.json.

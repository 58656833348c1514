// The driver's start-up and shut-down. The application object runs start-up when the library is
// loaded and shut-down when it is unloaded (Export.cpp decides where, per platform); both run
// while no Driver call is in progress.
#pragma once

class CADSApp {
public:
    virtual ~CADSApp() = default;
    // Settings, sockets, project database scan, and the vendor library for the DLL transport.
    virtual bool InitInstance();
    // Closes what the host left open, frees the project model, unloads the vendor library,
    // stops the trace server link and closes the log.
    virtual int ExitInstance();
};

extern CADSApp theApp;

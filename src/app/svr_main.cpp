// FerrymailSvr: the mail server process (see server_main.h).

#include "app/server_main.h"

int main(int argc, char** argv) { return fm::RunServer(argc, argv); }

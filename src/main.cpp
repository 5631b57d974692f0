// orvane-httpgateway-server: the gateway's executable. All the work is in app/.
#include "app/main.h"

int main(int argc, char** argv) { return gw::app::Main(argc, argv); }

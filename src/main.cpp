// The process entry: lends the main thread to the service manager for the life of the service.
#include "service/windows/service_host.hpp"

int main() { return marrowfen::windows::run_dispatcher(); }

// Circuva desktop route planner: the local HTTP server and its desktop main flow.
// The program takes no arguments; configuration comes from the environment.

#include "app/server/desktop_main.hpp"

int main() { return circuva::app::run_desktop_main(circuva::app::process_env()); }

// quellvar.exe on Windows: starts the launcher's program beside it and
// stands in for it until it ends.
#include <iostream>

#include "install/starter.h"
#include "platform/platform.h"

int main() {
    quellvar::platform::restrict_library_search();
    try {
        const std::string program = quellvar::starter::program_in(quellvar::platform::executable_folder());
        return quellvar::platform::run_as_starter(program, quellvar::platform::current_directory());
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        quellvar::platform::alert("No se pudo iniciar el launcher.", e.what());
        return 1;
    }
}

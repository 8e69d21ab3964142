/*
 * Runs the launcher until its window closes; launcher, declared after root, is destroyed first.
 */
#include "main.h"

int main() {
    quellvar::tk::Interp root;
    quellvar::QuellvarLauncher launcher(root);
    quellvar::run_until_closed();
}

/*
 * Hands the arguments to ReceiverShell::Main and returns its result as the exit code.
 */
#include "ReceiverShell.h"

int main(int argc, char** argv)
{
    return ReceiverShell::Main(argc, argv);
}

#include "VelraServer.h"

// The application server of the socket road. The business-object libraries register here once they exist.
int main(int argc, char** argv)
{
    return VelraServerMain(argc, argv);
}

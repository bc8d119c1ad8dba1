#include "BillFamily.h"
#include "TestObjects.h"
#include "VelraServer.h"

// velra-server with the test object families, so the tests can reach them through the socket.
int main(int argc, char** argv)
{
    return VelraServerMain(argc, argv, [] {
        RegisterBillFamily();
        RegisterServerTestObjects();
    });
}

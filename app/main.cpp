#include "Application.h"
#include "Unit1.h"

int main(int argc, char *argv[])
{
    return app::Run(argc, argv, [] {
        auto form = std::make_unique<TForm1>();
        Form1 = form.get();
        return form;
    });
}

// A program that links one shared library and uses none of it: the library
// is kept needed by the link, so that loading it is what is tested.
int main()
{
    return 0;
}

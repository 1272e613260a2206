/* A stand-in for a program file of the product: it only has to exist and carry
   (or lack) a version resource. */
int main(void)
{
    return 0;
}

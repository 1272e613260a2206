/* A stand-in for a library of the product. */
__declspec(dllexport) int kv_product_library(void)
{
    return 1;
}

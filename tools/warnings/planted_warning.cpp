// Compiled only by planted_warning_test.sh: with PLANT_WARNING defined it holds an unused
// variable, which our compile command must refuse; without it, it is clean and must compile.
int planted_function(int value) {
#ifdef PLANT_WARNING
    int unused = value * 2;
#endif
    return value + 1;
}

#include "main/globals.h"

ImageState gImage;

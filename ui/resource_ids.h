// Names of the program's resources, shared by the resource script and the code: the script
// names each resource by the bare identifier, the code looks it up by the same name as text.
#pragma once

#define QINGLAN_ICON_RESOURCE DEFAULT_ICON
#define QINGLAN_PICTURE_RESOURCE INSTRUCTIONS_PICTURE

#define QINGLAN_RESOURCE_TEXT_OF(name) #name
#define QINGLAN_RESOURCE_TEXT(name) QINGLAN_RESOURCE_TEXT_OF(name)
#define QINGLAN_ICON_NAME QINGLAN_RESOURCE_TEXT(QINGLAN_ICON_RESOURCE)
#define QINGLAN_PICTURE_NAME QINGLAN_RESOURCE_TEXT(QINGLAN_PICTURE_RESOURCE)

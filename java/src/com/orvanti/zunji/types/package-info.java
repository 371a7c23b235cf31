/** Host arrays as Java sees them. */
package com.orvanti.zunji.types;

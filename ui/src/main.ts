import { mount } from 'svelte';
import './lib/fonts.css';
import './lib/tokens.css';
import './lib/styles.css';
import './lib/theme.svelte';
import App from './App.svelte';

const target = document.getElementById('app');
if (target) mount(App, { target });
